// Pools of blob buffers and key sets, so that a node serving many sessions allocates little.
// A buffer grown past 1 MiB is dropped rather than kept. Both pools are safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace hivrel {

inline constexpr size_t kBlobBoxInitial = 32768;
inline constexpr size_t kBlobBoxKeepLimit = 1'048'576;

using KeySet = std::unordered_set<std::string>;

class BlobBoxPool {
 public:
  // A buffer of size `n`.
  std::string getBlobBox(size_t n);
  // `buf` resized to `n`, reusing it when its capacity allows.
  std::string growBlobBox(std::string buf, size_t n);
  void putBlobBox(std::string buf);
  size_t pooled();

 private:
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_
};

class KeySetPool {
 public:
  std::unique_ptr<KeySet> Take();
  // Clears the set and keeps it for the next taker.
  void Return(std::unique_ptr<KeySet> set);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<KeySet>> free_;  // guarded by mu_
};

}  // namespace hivrel
