/*
 * Drives the outbound side of sync one cycle at a time: a periodic sweep, a fallback to the seeder
 * when nothing is dialable, a jittered pause, a host draw, and one session through the injected
 * runner. The outcome of that session then decides what happens to the host. Failure counts,
 * cooldowns, the previous host and the refusal streak persist across cycles. The sweep ages out
 * old failures and resets the rest.
 */
#include "membership/sync_scheduler.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "config/settings.h"
#include "membership/sync_totals.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {
namespace {

constexpr std::string_view kLocalhost = "localhost";

}  // namespace

bool SeederRefusal(bool dialled, bool ok, const std::optional<Error>& error,
                   std::chrono::steady_clock::duration elapsed, const std::string& host,
                   bool isSeeder) {
  // The limit is strict: a failed, dialled seeder session after 9 s counts, but one after 10 s
  // does not. A mutual-dial skip never counts.
  return isSeeder && host != kLocalhost && dialled && !ok && error != errMutualDialSkipped &&
         elapsed < kQuickRefusalLimit;
}

int64_t syncPauseSeconds(Random& random, int64_t sync_wait, bool minimal) {
  // Example: a sync wait of 10 in normal mode gives d = 10, a draw in [0, 10], plus 5, so 5 to 15
  // s. A wait of 3 in minimal mode gives d = max(1, 2) = 2, so 1 to 3 s.
  int64_t d = minimal ? std::max<int64_t>(sync_wait / 2, 2) : sync_wait;
  return pkgJitterIn(random, d + 1) + d / 2;
}

SyncScheduler::SyncScheduler(const SyncDeps& deps, SessionRunner run)
    : deps_(deps), run_(std::move(run)) {}

void SyncScheduler::RunCycle(std::stop_token stop) {
  Clock& clock = deps_.clock;
  const TimePoint now = clock.Now();
  // last_sweep_ is empty on the first cycle, so the sweep runs before any session.
  if (!last_sweep_ || now - *last_sweep_ >= kSyncSweepInterval) housekeeping(now);
  // The cycle ends here only when emptyFleet slept. If the seeder session brought hosts, this
  // cycle goes on to pause and dial one.
  if (deps_.store.NumDialable() == 0 && !emptyFleet(stop)) return;

  int64_t pause =
      syncPauseSeconds(deps_.random, deps_.settings.SyncWait(), deps_.settings.MinimalMemory());
  if (!clock.SleepFor(std::chrono::seconds(pause), stop)) return;

  std::string host = chooseHost();
  if (host.empty()) return;
  // Set before the session, so the next cycle's first draws pass over this host whatever the
  // outcome.
  previous_ = host;
  if (host == deps_.settings.MyID()) {
    // Every draw hit this node: the seeder is the one peer a lone node can still reach.
    if (!deps_.settings.Seeder()) syncWithSeeder();
    return;
  }
  const TimePoint started = clock.Now();
  SyncOutcome outcome = run_(host);
  deps_.counters.OutboundResult(outcome.ok);
  classify(host, outcome, started);
}

void SyncScheduler::housekeeping(TimePoint now) {
  deps_.store.ClearStaleBlobs(kStaleBlobAge);
  std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.last > kFailureMemory; });
  last_refused_.clear();
  refusals_ = 0;
  cooldown_.clear();
  last_sweep_ = now;
}

bool SyncScheduler::emptyFleet(std::stop_token stop) {
  bool reached = false;
  if (!deps_.settings.Seeder()) {
    SyncOutcome outcome = run_(deps_.network.seeder_name);
    deps_.counters.OutboundResult(outcome.ok);
    if (outcome.dialled) {
      refusals_ = 0;
      reached = true;
    }
  }
  // Checked again after the seeder session, which may have added hosts to the store.
  if (deps_.store.NumDialable() > 0) return true;
  std::chrono::seconds pause = deps_.settings.Seeder() ? kSeederEmptyFleetPause
                               : reached               ? kReachedSeederPause
                                                       : kNoSeederPause;
  deps_.clock.SleepFor(pause, stop);
  return false;
}

std::string SyncScheduler::chooseHost() {
  const std::string self = deps_.settings.MyID();
  std::string candidate;
  for (int check = 1; check <= kHostDraws; ++check) {
    candidate = deps_.store.RandomHost();
    if (candidate.empty()) return "";
    // Draws 5 to 11 pass over only this node. The 12th is returned unchecked, so this node's own
    // name comes back only when every draw hit it.
    if (check == kHostDraws) break;  // the last draw is taken as it comes
    if (candidate == self) continue;
    if (check <= kPickyChecks) {
      if (candidate == previous_) continue;
      if (auto it = cooldown_.find(candidate); it != cooldown_.end()) {
        // Each draw that hits a host in cooldown spends one choice. With kCooldownChoices = 2, the
        // host is passed over twice and is then free.
        if (--it->second <= 0) cooldown_.erase(it);
        continue;
      }
    }
    break;
  }
  return candidate;
}

void SyncScheduler::syncWithSeeder() {
  const NetworkDefinition& net = deps_.network;
  SyncOutcome outcome = run_(net.seeder_name);
  // The address is tried only after the name failed, and only when it is a different string.
  if (!outcome.ok && !net.seeder_addr.empty() && net.seeder_addr != net.seeder_name) {
    outcome = run_(net.seeder_addr);
  }
  deps_.counters.OutboundResult(outcome.ok);
}

void SyncScheduler::classify(const std::string& host, const SyncOutcome& outcome,
                             TimePoint started) {
  const TimePoint now = deps_.clock.Now();
  // A mutual dial is neither a failure nor a refusal, but it still breaks the refusal streak.
  if (outcome.error == errMutualDialSkipped) {
    refusals_ = 0;
    return;
  }
  const bool quick = now - started < kQuickRefusalLimit;
  const bool seeder = deps_.store.IsSeeder(host);
  // Example: a peer that accepted and failed after 12 s is counted; one that failed after 2 s
  // falls through to quickRefusal.
  if (!outcome.ok && host != kLocalhost && !seeder && (!outcome.dialled || !quick)) {
    countFailure(host, outcome, now);
  } else if (SeederRefusal(outcome.dialled, outcome.ok, outcome.error, now - started, host,
                           seeder)) {
    if (deps_.reregister) deps_.reregister();
  } else if (outcome.dialled && !outcome.ok && quick && host != kLocalhost) {
    quickRefusal(host);
  } else {
    // Reached on success and on seeder or localhost failures that are not quick refusals: the
    // host's failure record and the streak are cleared.
    failures_.erase(host);
    refusals_ = 0;
  }
}

void SyncScheduler::countFailure(const std::string& host, const SyncOutcome& outcome,
                                 TimePoint now) {
  refusals_ = 0;
  cooldown_[host] = kCooldownChoices;
  Failures& f = failures_[host];
  // Example: failures at 0, 29 and 58 minutes count 1, 2 and 3, and the third removes the host. A
  // gap over 30 minutes restarts the count at 1.
  f.count = (f.count == 0 || now - f.last > kFailureMemory) ? 1 : f.count + 1;
  f.last = now;
  if (f.count < kRemoveAfterFailures) return;
  // The key came from a peer, and a dial error may repeat it.
  msgLine({"Removing unreachable host ", QuoteCut(host), ":",
           QuoteCut(outcome.error ? outcome.error->message() : "session failed")});
  deps_.store.Remove(host);
  failures_.erase(host);
  cooldown_.erase(host);
}

void SyncScheduler::quickRefusal(const std::string& host) {
  cooldown_[host] = kCooldownChoices;
  // The same host refusing again keeps the streak where it is.
  if (host != last_refused_) {
    last_refused_ = host;
    ++refusals_;
  }
  // A second peer refusing us in a row suggests the fleet has forgotten this node.
  if (refusals_ >= kQuickRefusalsToReregister && deps_.reregister) deps_.reregister();
}

}  // namespace hivrel
