#include "upkeep/binsign.h"

namespace hivrel::binsign {
namespace {

// Every build that is to upgrade another must carry these same pieces; they differ from the
// network key's, so a leaked network key does not let anyone sign executables.
constexpr std::string_view kBinKeyPieceA = "hivrel/fleet-upkeep/bin-piece-A7";
constexpr std::string_view kBinKeyPieceB = "hivrel/fleet-upkeep/bin-piece-B9";
static_assert(kBinKeyPieceA.size() == 32 && kBinKeyPieceB.size() == 32);

}  // namespace

std::string BinKey(const KeyMaterial& keys) {
  if (!keys.bin_key.empty()) return keys.bin_key;
  std::string material(kBinKeyPieceA);
  material.push_back('\0');
  material.append(kBinKeyPieceB);
  return HexEncode(Sha256(material));
}

std::string macHash(std::string_view bin_key, int64_t version, const Sha256Digest& digest) {
  const std::string version_text = std::to_string(version);
  std::string out;
  Sum(out, bin_key,
      {version_text,
       std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())});
  return out;
}

std::string mac(std::string_view bin_key, int64_t version, std::string_view content) {
  return macHash(bin_key, version, Sha256(content));
}

std::optional<std::string_view> Verify(std::string_view bin_key, int64_t version,
                                       std::string_view data) {
  if (data.size() < kSignatureSize) return std::nullopt;
  const std::string_view rest = data.substr(0, data.size() - kSignatureSize);
  const std::string_view signature = data.substr(rest.size());
  if (!ConstantTimeEqual(signature, mac(bin_key, version, rest))) return std::nullopt;
  return rest;
}

}  // namespace hivrel::binsign
