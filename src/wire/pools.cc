#include "wire/pools.h"

namespace hivrel {
namespace {

constexpr size_t kMaxPooled = 64;

}  // namespace

std::string BlobBoxPool::getBlobBox(size_t n) {
  std::string buf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (buf.capacity() < kBlobBoxInitial) buf.reserve(kBlobBoxInitial);
  buf.resize(n);
  return buf;
}

std::string BlobBoxPool::growBlobBox(std::string buf, size_t n) {
  if (buf.capacity() >= n) {
    buf.resize(n);
    return buf;
  }
  putBlobBox(std::move(buf));
  return getBlobBox(n);
}

void BlobBoxPool::putBlobBox(std::string buf) {
  if (buf.capacity() > kBlobBoxKeepLimit) return;
  buf.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(buf));
}

size_t BlobBoxPool::pooled() {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

std::unique_ptr<KeySet> KeySetPool::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.empty()) return std::make_unique<KeySet>();
  std::unique_ptr<KeySet> set = std::move(free_.back());
  free_.pop_back();
  return set;
}

void KeySetPool::Return(std::unique_ptr<KeySet> set) {
  if (!set) return;
  set->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(set));
}

}  // namespace hivrel
