// Digests and message authentication: SHA-256, HMAC-SHA256 and a constant-time comparison.
// The only place that includes the crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace hivrel {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest Sha256(std::string_view data);

// SHA-256 over data fed in pieces, for files too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything fed so far; the stream is spent afterwards.
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Lowercase hexadecimal of `bytes`.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& digest);

// Appends HMAC-SHA256 with `key` over the concatenation of `parts` to `out`.
void Sum(std::string& out, std::string_view key, std::initializer_list<std::string_view> parts);

// Whether `a` and `b` are equal; the time taken depends only on their length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace hivrel
