// Pools of blob buffers and key sets, so that a node serving many sessions allocates little.
// A buffer grown past 1 MiB is dropped rather than kept. Both pools are safe for concurrent use.
// A taken buffer is a BlobBox, which goes back to its pool on every way out of its scope.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"

namespace hivrel {

inline constexpr size_t kBlobBoxInitial = 32768;
inline constexpr size_t kBlobBoxKeepLimit = 1'048'576;

using KeySet = std::unordered_set<std::string>;

class BlobBoxPool;

// A pooled byte buffer, returned to its pool on destruction. Move-only.
class BlobBox {
 public:
  BlobBox(BlobBoxPool& pool, std::string buf) : pool_(&pool), buf_(std::move(buf)) {}
  ~BlobBox();
  BlobBox(BlobBox&& other) noexcept : pool_(other.pool_), buf_(std::move(other.buf_)) {
    other.pool_ = nullptr;
  }
  BlobBox& operator=(BlobBox&&) = delete;
  BlobBox(const BlobBox&) = delete;
  BlobBox& operator=(const BlobBox&) = delete;

  std::string& bytes() { return buf_; }
  std::string_view view() const { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  BlobBoxPool* pool_;
  std::string buf_;
};

class BlobBoxPool {
 public:
  // A buffer of size `n`.
  BlobBox getBlobBox(size_t n);
  // `box` resized to `n`, keeping its bytes; it reallocates only past its capacity.
  void growBlobBox(BlobBox& box, size_t n);
  void putBlobBox(std::string buf);
  size_t pooled();

 private:
  Mutex mu_;
  std::vector<std::string> free_ GUARDED_BY(mu_);
};

class KeySetPool {
 public:
  std::unique_ptr<KeySet> Take();
  // Clears the set and keeps it for the next taker.
  void Return(std::unique_ptr<KeySet> set);

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<KeySet>> free_ GUARDED_BY(mu_);
};

}  // namespace hivrel
