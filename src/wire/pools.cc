/*
 * Keeps mutex-guarded free lists of byte buffers and key sets, at most 64 entries each, so callers
 * reuse storage instead of allocating. A BlobBox holds a pointer back to its pool and hands its
 * buffer to putBlobBox when destroyed. A moved-from box has a null pool and returns nothing.
 */
#include "wire/pools.h"

namespace hivrel {
namespace {

constexpr size_t kMaxPooled = 64;

}  // namespace

BlobBox::~BlobBox() {
  if (pool_ != nullptr) pool_->putBlobBox(std::move(buf_));
}

BlobBox BlobBoxPool::getBlobBox(size_t n) {
  std::string buf;
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (buf.capacity() < kBlobBoxInitial) buf.reserve(kBlobBoxInitial);
  buf.resize(n);
  return BlobBox(*this, std::move(buf));
}

void BlobBoxPool::growBlobBox(BlobBox& box, size_t n) { box.bytes().resize(n); }

void BlobBoxPool::putBlobBox(std::string buf) {
  // Oversized buffers are freed rather than kept. Clearing keeps the capacity for the next taker.
  if (buf.capacity() > kBlobBoxKeepLimit) return;
  buf.clear();
  MutexLock lock(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(buf));
}

size_t BlobBoxPool::pooled() {
  MutexLock lock(mu_);
  return free_.size();
}

std::unique_ptr<KeySet> KeySetPool::Take() {
  MutexLock lock(mu_);
  if (free_.empty()) return std::make_unique<KeySet>();
  std::unique_ptr<KeySet> set = std::move(free_.back());
  free_.pop_back();
  return set;
}

void KeySetPool::Return(std::unique_ptr<KeySet> set) {
  if (!set) return;
  set->clear();
  MutexLock lock(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(set));
}

}  // namespace hivrel
