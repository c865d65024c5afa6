// Process-wide sync traffic: the totals every session adds to when it ends, and the count of
// successful outbound sessions in a row (reset by a failed one), which the dictionary build
// reads before a forced rebuild. All atomic, so sessions add without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace hivrel {

struct SyncTotals {
  uint64_t SentBlobs = 0;
  uint64_t SentBytes = 0;
  uint64_t RecvBlobs = 0;
  uint64_t RecvBytes = 0;
  uint64_t Sessions = 0;
};

class SyncCounters {
 public:
  void AddSession(uint64_t sent_blobs, uint64_t sent_bytes, uint64_t recv_blobs,
                  uint64_t recv_bytes) {
    sent_blobs_.fetch_add(sent_blobs, std::memory_order_relaxed);
    sent_bytes_.fetch_add(sent_bytes, std::memory_order_relaxed);
    recv_blobs_.fetch_add(recv_blobs, std::memory_order_relaxed);
    recv_bytes_.fetch_add(recv_bytes, std::memory_order_relaxed);
    sessions_.fetch_add(1, std::memory_order_relaxed);
  }
  SyncTotals Snapshot() const {
    return SyncTotals{sent_blobs_.load(), sent_bytes_.load(), recv_blobs_.load(),
                      recv_bytes_.load(), sessions_.load()};
  }

  // Successful outbound sessions in a row.
  void OutboundResult(bool ok) {
    if (ok) {
      consecutive_ok_.fetch_add(1);
    } else {
      consecutive_ok_.store(0);
    }
  }
  int64_t ConsecutiveOK() const { return consecutive_ok_.load(); }
  void ResetConsecutiveOK() { consecutive_ok_.store(0); }

 private:
  std::atomic<uint64_t> sent_blobs_{0}, sent_bytes_{0}, recv_blobs_{0}, recv_bytes_{0},
      sessions_{0};
  std::atomic<int64_t> consecutive_ok_{0};
};

}  // namespace hivrel
