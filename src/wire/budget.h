// The fleet in-flight budget: blob bytes held by all sessions that are reading blobs at this
// moment, at most 256 MiB together, and at most kAddressBlobShare for the sessions of any one
// remote address, so that no single peer, however many connections it opens, can take the
// whole budget. Readers charge bytes as they arrive (ReadGrowing), never what a peer merely
// announces. A Reservation holds bytes for one reader and gives them back on every way out.
//
// Both counts change under one mutex, held only for the update; the process total is also an
// atomic, so InFlight never waits. Safe from many tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "wire/encoding.h"

namespace hivrel {

// What one remote address may hold at once: a largest entry and a largest frame together (an
// entry being read while another session of the same peer reads its version list).
inline constexpr int64_t kAddressBlobShare = maxEntrySize + maxFrameSize;

class InflightBudget {
 public:
  explicit InflightBudget(int64_t limit = fleetBlobBudget,
                          int64_t address_share = kAddressBlobShare)
      : limit_(limit), address_share_(address_share) {}

  // Why a charge was refused: none, the process total, or the address's share.
  enum class Refusal { kNone, kFleet, kAddress };
  // Charges `n` bytes to `address` unless the total or the address's share would pass its limit.
  Refusal Reserve(const std::string& address, int64_t n) EXCLUDES(mu_);
  void Release(const std::string& address, int64_t n) EXCLUDES(mu_);
  int64_t InFlight() const { return inflight_.load(); }
  int64_t HeldBy(const std::string& address) EXCLUDES(mu_);
  // Addresses holding bytes now (tests).
  size_t Holders() EXCLUDES(mu_);

 private:
  const int64_t limit_;
  const int64_t address_share_;
  Mutex mu_;
  std::unordered_map<std::string, int64_t> held_ GUARDED_BY(mu_);
  std::atomic<int64_t> inflight_{0};
};

// The console line's opening words for a refused charge ("Fleet blob budget exhausted,
// aborting ", or the same about the address's share).
std::string_view BudgetRefusalText(InflightBudget::Refusal refusal);

// Bytes held for one reader of one remote address until destruction; starts empty.
class Reservation {
 public:
  Reservation(InflightBudget& budget, std::string address)
      : budget_(budget), address_(std::move(address)) {}
  ~Reservation() {
    if (held_ > 0) budget_.Release(address_, held_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Holds `total` bytes in all, when that is more than is held now. False when refused; the
  // reservation then keeps what it held and refusal() says why.
  bool GrowTo(int64_t total);
  int64_t held() const { return held_; }
  InflightBudget::Refusal refusal() const { return refusal_; }

 private:
  InflightBudget& budget_;
  const std::string address_;
  int64_t held_ = 0;
  InflightBudget::Refusal refusal_ = InflightBudget::Refusal::kNone;
};

}  // namespace hivrel
