// Keys and dictionaries: the network key, dictionary IDs and building a dictionary from a
// history of report texts.
#include "base/digest.h"
#include "report/codec.h"
#include "report/zstd_frame.h"

namespace hivrel {
namespace {

// The built-in key pieces: every node of a network must carry the same two texts. Fleets set
// HIVREL_NETWORK_KEY_FILE to use a key of their own.
constexpr std::string_view kKeyPieceA = "hivrel/fleet-gossip/key-piece-A1";
constexpr std::string_view kKeyPieceB = "hivrel/fleet-gossip/key-piece-B2";
static_assert(kKeyPieceA.size() == 32 && kKeyPieceB.size() == 32);

}  // namespace

std::string NetworkKey(const KeyMaterial& keys) {
  if (!keys.network_key.empty()) return keys.network_key;
  std::string material(kKeyPieceA);
  material.push_back('\0');
  material.append(kKeyPieceB);
  return HexEncode(Sha256(material));
}

uint32_t DictIDOf(std::string_view content) { return dictIDFromDigest(Sha256(content)); }

uint32_t dictIDFromDigest(const Sha256Digest& d) {
  uint32_t id = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
  return id == 0 ? 1 : id;
}

Result<uint32_t> InspectDictID(std::string_view dict) { return DictionaryID(dict); }

Result<CorpusDict> BuildCorpusDict(std::string_view history, std::span<const std::string> samples,
                                   uint32_t id) {
  if (history.size() < kMinDictHistory) {
    return Error("dictionary history of size " + std::to_string(history.size()) + " < 8");
  }
  if (history.size() > kMaxDictHistory) {
    return Error("dictionary history of size " + std::to_string(history.size()) + " > " +
                 std::to_string(kMaxDictHistory));
  }
  if (samples.empty()) return Error("no content provided");
  if (id == 0) id = DictIDOf(history);
  Result<std::string> dict = FinalizeDictionary(history, samples, kBestLevel, id);
  if (!dict) return dict.error();
  return CorpusDict{std::move(*dict), id};
}

}  // namespace hivrel
