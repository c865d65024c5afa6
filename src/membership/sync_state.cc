/*
 * Tracks per-address sync state under one mutex: outbound sessions in progress, inbound slots held
 * per address, and recent skipped inbound sessions. Marks and holds are scoped objects, so
 * construction takes the slot and destruction gives it back.
 */
#include "base/ip_text.h"
#include "membership/sync.h"
#include "platform/random.h"

namespace hivrel {

SyncState::OutboundMark::OutboundMark(SyncState& state, std::string ip)
    : state_(state), ip_(std::move(ip)) {
  MutexLock lock(state_.mu_);
  state_.outbound_.insert(ip_);
}

SyncState::OutboundMark::~OutboundMark() {
  MutexLock lock(state_.mu_);
  state_.outbound_.erase(state_.outbound_.find(ip_));
}

SyncState::InboundHold::~InboundHold() {
  if (state_ == nullptr) return;
  MutexLock lock(state_->mu_);
  auto it = state_->inbound_.find(ip_);
  // Each hold takes one off its address's count; the entry goes at zero, so idle addresses are not
  // kept.
  if (it != state_->inbound_.end() && --it->second <= 0) state_->inbound_.erase(it);
}

std::optional<SyncState::InboundHold> SyncState::HoldInbound(const std::string& ip) {
  // A loopback hold carries no state, so its destructor returns early and loopback is never
  // counted against the cap.
  if (isLoopbackIP(ip)) return InboundHold(nullptr, ip);
  MutexLock lock(mu_);
  // A new address starts at 0; once it reaches the cap, the request fails without changing the
  // count.
  int& held = inbound_[ip];
  if (held >= kInboundPerAddress) return std::nullopt;
  ++held;
  return InboundHold(this, ip);
}

bool SyncState::OutboundActive(const std::string& ip) {
  MutexLock lock(mu_);
  return outbound_.contains(ip);
}

void SyncState::recordSkippedInbound(const std::string& ip, TimePoint now) {
  MutexLock lock(mu_);
  skipped_[ip] = now;
  // Each new record prunes entries older than the window, keeping the map bounded.
  std::erase_if(skipped_, [&](const auto& kv) { return now - kv.second > kMutualSkipWindow; });
}

bool SyncState::skippedRecently(const std::string& ip, TimePoint now) {
  MutexLock lock(mu_);
  auto it = skipped_.find(ip);
  if (it == skipped_.end()) return false;
  if (now - it->second < kMutualSkipWindow) return true;
  // A stale entry is dropped on lookup, so later checks miss it too.
  skipped_.erase(it);
  return false;
}

// A non-positive range gives no jitter.
int64_t pkgJitterIn(Random& random, int64_t n) { return n <= 0 ? 0 : random.Uniform(n); }

}  // namespace hivrel
