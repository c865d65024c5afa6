// The fleet in-flight budget: blob bytes reserved by all sessions that are reading blobs at
// this moment, at most 256 MiB together. A reservation is a compare-and-swap on one atomic
// counter and is released on every way out by its owner object.
#pragma once

#include <atomic>
#include <cstdint>

#include "wire/encoding.h"

namespace hivrel {

class InflightBudget {
 public:
  explicit InflightBudget(int64_t limit = fleetBlobBudget) : limit_(limit) {}

  // Reserves `n` bytes unless that would pass the limit.
  bool Reserve(int64_t n);
  void Release(int64_t n) { inflight_.fetch_sub(n); }
  int64_t InFlight() const { return inflight_.load(); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> inflight_{0};
};

// Bytes held from an InflightBudget until destruction.
class Reservation {
 public:
  Reservation(InflightBudget& budget, int64_t n)
      : budget_(budget), n_(budget.Reserve(n) ? n : -1) {}
  ~Reservation() {
    if (n_ > 0) budget_.Release(n_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool ok() const { return n_ >= 0; }
  // Holds `more` bytes on top, unless that would pass the limit. REQUIRES: ok().
  bool Grow(int64_t more) {
    if (!budget_.Reserve(more)) return false;
    n_ += more;
    return true;
  }
  int64_t held() const { return n_ < 0 ? 0 : n_; }

 private:
  InflightBudget& budget_;
  int64_t n_;
};

}  // namespace hivrel
