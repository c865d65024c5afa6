/*
 * Computes and checks executable signatures. mac hashes the content and passes the digest to
 * macHash; Verify cuts the trailing signature off and recomputes it over the rest.
 */
#include "upkeep/binsign.h"

namespace hivrel::binsign {

std::string macHash(std::string_view bin_key, int64_t version, const Sha256Digest& digest) {
  // The version goes in as decimal text, so 42 and -42 sign different inputs; the digest goes in
  // as raw bytes, not hex.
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
