// Signing of executables: the 32-byte signature appended to an executable published in the
// store is HMAC-SHA256 keyed with the 64-character binary-signing key over the decimal version
// followed by the SHA-256 of the executable's bytes, so a blob re-labelled with another version
// fails. Pure functions; the caller holds the key, the one given by HIVREL_BIN_KEY_FILE. There
// is no built-in binary key: a key every build carries would let anyone holding one executable
// sign builds the whole fleet runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"

namespace hivrel::binsign {

inline constexpr size_t kSignatureSize = kSha256Size;

// The signature of `content` for `version`.
std::string mac(std::string_view bin_key, int64_t version, std::string_view content);
// The same signature from the SHA-256 `digest` of the content.
std::string macHash(std::string_view bin_key, int64_t version, const Sha256Digest& digest);

// The executable bytes of `data` when its last 32 bytes sign the rest for `version`; empty
// otherwise (also when `data` is shorter than a signature). The view points into `data`.
std::optional<std::string_view> Verify(std::string_view bin_key, int64_t version,
                                       std::string_view data);

}  // namespace hivrel::binsign
