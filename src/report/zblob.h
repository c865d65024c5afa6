// Zblob: a compressed, signed payload (one zstd frame followed by a 32-byte HMAC-SHA256 tag).
// Its bytes never change once built, so copies share them: the store and every reader hold
// references to one immutable buffer, allocated once with its reference count in front.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace hivrel {

inline constexpr size_t kTagSize = 32;
inline constexpr size_t kMaxZblobSize = UINT32_MAX;

class Zblob {
 public:
  Zblob() = default;
  // A blob holding a copy of `bytes`.
  explicit Zblob(std::string_view bytes) : buf_(allocate(bytes.size())) {
    if (buf_ != nullptr) std::memcpy(buf_->data, bytes.data(), bytes.size());
  }
  // A blob of `n` bytes to be filled through MutableData before it is shared.
  static Zblob Uninitialized(size_t n) {
    Zblob z;
    z.buf_ = allocate(n);
    return z;
  }

  Zblob(const Zblob& other) : buf_(other.buf_) {
    if (buf_ != nullptr) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Zblob(Zblob&& other) noexcept : buf_(std::exchange(other.buf_, nullptr)) {}
  Zblob& operator=(Zblob other) noexcept {
    std::swap(buf_, other.buf_);
    return *this;
  }
  ~Zblob() { release(); }

  std::string_view Bytes() const {
    return buf_ != nullptr ? std::string_view(buf_->data, buf_->size) : std::string_view();
  }
  size_t size() const { return buf_ != nullptr ? buf_->size : 0; }
  bool empty() const { return size() == 0; }
  // REQUIRES: the blob was made by Uninitialized and has not been copied yet.
  char* MutableData() { return buf_ != nullptr ? buf_->data : nullptr; }

 private:
  struct Buf {
    std::atomic<uint32_t> refs;
    uint32_t size;
    char data[];
  };

  static Buf* allocate(size_t n) {
    if (n == 0) return nullptr;
    if (n > kMaxZblobSize) std::abort();
    Buf* b = static_cast<Buf*>(::operator new(sizeof(Buf) + n));
    new (&b->refs) std::atomic<uint32_t>(1);
    b->size = static_cast<uint32_t>(n);
    return b;
  }
  void release() {
    if (buf_ != nullptr && buf_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::operator delete(buf_);
    }
  }

  Buf* buf_ = nullptr;
};

}  // namespace hivrel
