// The sync scheduler: one outbound session per cycle with a randomly chosen dialable host,
// after a pause drawn around the sync wait. It passes over the previous host and hosts in
// cooldown during the first draws, counts slow or undialled failures and removes a host after
// three of them less than 30 minutes apart (never the seeder or "localhost"), and asks the
// seeder to register this node again when peers keep refusing it. Housekeeping every 600 s
// clears stale blobs and forgets old failures, cooldowns and refusals.
//
// The scheduler's state belongs to the one SyncTo task: no lock. Sessions run through an
// injected runner (syncWith in a node), so tests drive single cycles with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "membership/sync.h"

namespace hivrel {

inline constexpr std::chrono::seconds kSyncSweepInterval{600};
inline constexpr int64_t kStaleBlobAge = 259'200;  // 72 hours
inline constexpr std::chrono::seconds kFailureMemory{1800};
// A failure after this long, or without a connection, counts towards removal; a quicker one
// is a refusal.
inline constexpr std::chrono::seconds kQuickRefusalLimit{10};
inline constexpr int kRemoveAfterFailures = 3;
inline constexpr int kCooldownChoices = 2;
inline constexpr int kHostDraws = 12;
inline constexpr int kPickyChecks = 4;  // checks that pass over the previous host and cooldowns
inline constexpr int kQuickRefusalsToReregister = 2;
inline constexpr std::chrono::seconds kSeederEmptyFleetPause{1};
inline constexpr std::chrono::seconds kReachedSeederPause{3};
inline constexpr std::chrono::seconds kNoSeederPause{30};

// A refusal that the seeder's forgetting this node explains: the seeder took the connection
// and failed the session within 10 s.
bool SeederRefusal(bool dialled, bool ok, const std::optional<Error>& error,
                   std::chrono::steady_clock::duration elapsed, const std::string& host,
                   bool isSeeder);

// The pause before a cycle's session, in seconds: a uniform draw between ⌊d/2⌋ and d + ⌊d/2⌋
// for the sync wait d, halved (at least 2) in minimal-memory mode.
int64_t syncPauseSeconds(Random& random, int64_t sync_wait, bool minimal);

class SyncScheduler {
 public:
  using SessionRunner = std::function<SyncOutcome(const std::string& host)>;

  SyncScheduler(const SyncDeps& deps, SessionRunner run);

  // One cycle: housekeeping, the empty-fleet path or the pause, the host choice, one session
  // and what its outcome means for the host. Returns early when `stop` ends a sleep.
  void RunCycle(std::stop_token stop);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Failures {
    int count = 0;
    TimePoint last{};
  };

  void housekeeping(TimePoint now);
  // True when the cycle goes on to the pause; false when it slept (or was stopped).
  bool emptyFleet(std::stop_token stop);
  // A dialable host, this node's own name when every draw hit it, or empty.
  std::string chooseHost();
  void syncWithSeeder();
  void classify(const std::string& host, const SyncOutcome& outcome, TimePoint started);
  void countFailure(const std::string& host, const SyncOutcome& outcome, TimePoint now);
  void quickRefusal(const std::string& host);

  const SyncDeps& deps_;
  SessionRunner run_;
  std::map<std::string, Failures> failures_;
  std::map<std::string, int> cooldown_;
  std::string previous_;
  std::string last_refused_;
  int refusals_ = 0;
  std::optional<TimePoint> last_sweep_;
};

}  // namespace hivrel
