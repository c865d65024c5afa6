// The seeder's side of the shared compression dictionary: it trains a dictionary from the
// report texts its store holds, publishes it as a "dict/" entry that gossips like any other,
// and registers it so its own reports switch to it. The auto-build task makes the first
// dictionary of a fleet once nearly every host has reported recently and things have been
// stable for ten minutes (or the process has run an hour); later builds happen only when forced
// (`-dict-force-rebuild`) or asked for from the dashboard. At start-up every node registers the
// dictionaries its store already holds.
//
// State: the done flag, the coverage streak and the ID of a completed forced rebuild, guarded
// by mu_, which is never held while calling the store, the codec or the log. The count of
// consecutive successful outbound syncs belongs to the sync scheduler (SyncCounters). All
// operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace hivrel {

class Clock;
class Codec;
class Settings;
class Store;
class SyncCounters;

inline constexpr size_t maxDictSamples = 512;
inline constexpr size_t maxDictHistory = 32768;
inline constexpr int64_t dictCoverageWindowSeconds = 600;
inline constexpr int64_t dictCoverageStreak = 10;
inline constexpr int64_t dictForceSyncs = 10;
inline constexpr std::chrono::seconds dictGatePeriod{60};
inline constexpr std::chrono::hours dictUptimeShortcut{1};

// Where a forced rebuild stands, for the node's health report.
struct DictForceState {
  bool armed = false;
  int64_t syncs = 0;  // consecutive successful outbound syncs
  std::string id;     // the dictionary a completed forced rebuild made; empty before
  bool operator==(const DictForceState&) const = default;
};

class DictBuilder {
 public:
  // The uptime of the one-hour shortcut counts from now.
  DictBuilder(Store& store, Codec& codec, const Settings& settings, SyncCounters& syncs,
              Clock& clock);

  // The report texts of the store's host entries, in key order, decodable, non-empty and
  // distinct, at most 512.
  std::vector<std::string> collectSamples();
  // Trains, stores and registers a dictionary; its ID as eight lowercase hex digits.
  Result<std::string> GenerateDict();
  // Registers every "dict/" entry of the store, oldest first; nothing on a minimal node.
  void InitDicts();
  // Whether the store holds any "dict/" entry.
  bool hasDict();
  DictForceState DictForceProgress();

  // The auto-build task: one gate step a minute until a dictionary is built; ends at once on a
  // node that is not the seeder or is minimal.
  void DictAutoBuild(std::stop_token stop);
  // One gate step; false once the task has nothing left to do.
  bool RunOnce();

 private:
  Store& store_;
  Codec& codec_;
  const Settings& settings_;
  SyncCounters& syncs_;
  Clock& clock_;
  const std::chrono::steady_clock::time_point started_;

  Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  int64_t streak_ GUARDED_BY(mu_) = 0;
  std::string forced_id_ GUARDED_BY(mu_);
};

}  // namespace hivrel
