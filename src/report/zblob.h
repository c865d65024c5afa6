// Zblob: a compressed, signed payload (one zstd frame followed by a 32-byte HMAC-SHA256 tag).
// Its bytes never change after creation, so copies share them: the store and every reader
// hold references to one immutable buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hivrel {

inline constexpr size_t kTagSize = 32;

class Zblob {
 public:
  Zblob() = default;
  explicit Zblob(std::string bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}

  std::string_view Bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace hivrel
