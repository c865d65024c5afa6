/*
 * Keeps, for each peer, a ring of its last latency codes with a histogram of them, fed by outbound
 * samples, inbound samples and failures under one mutex. ReportRTT turns each peer into a summary
 * code, drops stale or empty peers as it goes, and appends one RTT line whose status comes from
 * the worst latency summary. That status is forced to 2 when a connection failure is the latest
 * outbound event. Threshold codes are recomputed only when the environment texts change, and the
 * cached result is shared through an atomic pointer.
 */
#include "latency/rtt_table.h"

#include <algorithm>

#include "platform/clock.h"
#include "report/report.h"

namespace hivrel {

RTTTable::RTTTable(Clock& clock, EnvLookup env, int64_t ttl_seconds, int64_t fail_ttl_seconds)
    : clock_(clock), env_(std::move(env)), ttl_(ttl_seconds), fail_ttl_(fail_ttl_seconds) {}

RTTThresholds RTTTable::rttThresholds() {
  std::optional<std::string> warn = env_("HIVREL_RTT_WARN_MS");
  std::optional<std::string> crit = env_("HIVREL_RTT_CRIT_MS");
  std::optional<std::string> hard = env_("HIVREL_RTT_HARD_MS");
  // The variables are read on every call, and the cached codes are reused only while all three
  // texts match.
  std::shared_ptr<const CachedThresholds> cached = thresholds_.load();
  if (cached && cached->warn == warn && cached->crit == crit && cached->hard == hard) {
    return cached->codes;
  }
  // Racing recomputations all arrive at the same codes, so the last store may win.
  auto fresh = std::make_shared<const CachedThresholds>(
      CachedThresholds{warn, crit, hard, ComputeThresholds(warn, crit, hard)});
  thresholds_.store(fresh);
  return fresh->codes;
}

// Finds or creates a peer record. When the table is full, the peer with the oldest last
// measurement is erased first, by a linear scan.
RTTTable::Stat& RTTTable::statLocked(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) return it->second;
  if (peers_.size() >= kMaxRTTPeers) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    peers_.erase(oldest);
  }
  return peers_[peer];
}

void RTTTable::push(Stat& s, uint8_t code, bool flap) {
  // Once the ring is full, the overwritten code leaves the histogram. If its slot held a flap
  // event, the oldest flap time goes too, because flap_times keeps ring order, oldest first.
  if (s.n == kRTTRingSize) {
    --s.hist[s.ring[s.head]];
    if (s.flap_slot[s.head] && !s.flap_times.empty()) s.flap_times.pop_front();
  } else {
    ++s.n;
  }
  s.ring[s.head] = code;
  s.flap_slot[s.head] = flap;
  // head always points at the oldest slot once the ring is full.
  s.head = (s.head + 1) % kRTTRingSize;
  ++s.hist[code];
}

void RTTTable::RecordRTT(const std::string& peer, double us) {
  uint8_t code = CodeFromRTTUS(us);
  // A code at or above hard counts as a spike, a flap event that can pair with a failure to give
  // FLAP. The thresholds are read before locking.
  bool spike = code >= rttThresholds().hard;
  TimePoint now = clock_.Now();
  MutexLock lock(mu_);
  Stat& s = statLocked(peer);
  push(s, code, spike);
  s.last = now;
  if (spike) s.flap_times.push_back(now);
  // Marks a successful outbound event, which clears a connect-failed status only if it is newer
  // than the last connection failure.
  last_outbound_ = now;
}

void RTTTable::RecordRTTInbound(const std::string& peer, double us) {
  uint8_t code = CodeFromRTTUS(us);
  TimePoint now = clock_.Now();
  MutexLock lock(mu_);
  Stat& s = statLocked(peer);
  // Inbound samples never count as spikes and never touch the outbound times.
  push(s, code, false);
  s.last = now;
}

void RTTTable::RecordFlap(const std::string& peer, uint8_t code) {
  if (code != kCodeConnectFailed && code != kCodeSessionFailed) return;
  TimePoint now = clock_.Now();
  MutexLock lock(mu_);
  Stat& s = statLocked(peer);
  push(s, code, true);
  s.last = now;
  s.last_fail = now;
  s.flap_times.push_back(now);
  // A session failure still reached the peer, so it counts as outbound progress rather than a
  // connection failure.
  if (code == kCodeConnectFailed) {
    last_connect_fail_ = now;
  } else {
    last_outbound_ = now;
  }
}

uint8_t RTTTable::reported(const Stat& s, TimePoint now) const {
  auto recent = [&](TimePoint t) { return now - t <= fail_ttl_; };
  // Two flap events within the fail window win over everything else.
  if (std::count_if(s.flap_times.begin(), s.flap_times.end(), recent) >= 2) return kCodeFlap;
  if (s.last_fail && recent(*s.last_fail)) {
    // Any connection failure still in the ring outranks a session failure, even when the latest
    // failure was a session one.
    if (s.hist[kCodeConnectFailed] > 0) return kCodeConnectFailed;
    if (s.hist[kCodeSessionFailed] > 0) return kCodeSessionFailed;
  }
  // The mean of the highest tenth of the latency codes, failures left out.
  int64_t m = 0;
  // Only latency codes 1 to 249 count, so failures never enter the mean.
  for (int c = 1; c <= kMaxLatencyCode; ++c) m += s.hist[c];
  if (m == 0) return 0;
  // take is a tenth rounded up: 20 samples take 2 and 21 take 3. With 200, 200 and 100 taken, (500
  // + 1) / 3 gives 167.
  int64_t take = (m + 9) / 10, taken = 0, sum = 0;
  for (int c = kMaxLatencyCode; c >= 1 && taken < take; --c) {
    int64_t k = std::min<int64_t>(s.hist[c], take - taken);
    sum += k * c;
    taken += k;
  }
  // taken is at least 1 here, since m > 0 means take ≥ 1 and the walk down finds the samples.
  return static_cast<uint8_t>((sum + taken / 2) / taken);
}

void RTTTable::ReportRTT(Report& report, const std::string& self) {
  RTTThresholds t = rttThresholds();
  TimePoint now = clock_.Now();
  std::vector<RTTPair> pairs;
  uint8_t worst = 0;
  bool connect_failed_last;
  {
    MutexLock lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      // Peers unmeasured for longer than ttl_, or whose summary is 0, are erased right here, the
      // only place peers age out.
      uint8_t summary = now - it->second.last > ttl_ ? 0 : reported(it->second, now);
      if (summary == 0) {
        it = peers_.erase(it);
        continue;
      }
      pairs.push_back({it->first, summary});
      // Failure codes are left out, so one peer's failure alone does not raise the line's status.
      if (summary < kCodeSessionFailed) worst = std::max(worst, summary);
      ++it;
    }
    // Both times start at the clock's epoch, so a table that never failed to connect reports
    // false.
    connect_failed_last = last_connect_fail_ > last_outbound_;
  }
  // No peer has a summary, so no line is appended.
  if (pairs.empty()) return;
  uint8_t status = connect_failed_last ? 2 : SeverityOfCode(worst, t);
  report.Append(self, status, "RTT", encodeRTTPairs(std::move(pairs)));
}

RTTStatsCount RTTTable::RTTStats() {
  MutexLock lock(mu_);
  RTTStatsCount out;
  out.peers = static_cast<int64_t>(peers_.size());
  // Each peer adds the number of filled ring slots, at most 128.
  for (const auto& [peer, s] : peers_) out.samples += static_cast<int64_t>(s.n);
  return out;
}

}  // namespace hivrel
