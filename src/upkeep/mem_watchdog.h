// The memory watchdog: once a minute the node compares its own resident size with a share of
// the host's physical memory (HIVREL_MEM_MAX_PCT, 5 % by default) and, after three checks in a
// row above it, restarts itself in minimal-memory mode, where it holds no other host's report.
// A node that is already minimal only logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "platform/random.h"
#include "platform/restarter.h"

namespace hivrel {

inline constexpr uint32_t kMemTripsToRestart = 3;
inline constexpr std::chrono::seconds kMemCheckPeriod{60};
// The restart waits a random 0..29 s so that nodes crossing the limit together do not all
// restart in the same second.
inline constexpr int64_t kMinimalRestartJitterSeconds = 30;

// Whether `arg` is a minimal-memory flag ("-minimal", "--minimal=false", ...) and its value.
std::pair<bool, bool> minimalArgValue(std::string_view arg);
// The start-up arguments with exactly one true minimal flag: the first true one kept, every
// other minimal flag dropped, "-minimal" appended when none was kept.
std::vector<std::string> appendMinimalArg(const std::vector<std::string>& args);

struct MemWatchdogDeps {
  const Settings& settings;  // mem_max_pct, MinimalMemory, ExePath
  HostMetrics& metrics;
  Clock& clock;
  Random& random;
  Restarter& restarter;
};

class MemWatchdog {
 public:
  explicit MemWatchdog(MemWatchdogDeps deps) : deps_(deps) {}

  // Returns at once when the limit is 0; otherwise checks every 60 s until stop.
  void Run(std::stop_token stop);
  // One check; public for tests. Restarts through execSelfMinimal on the third trip in a row.
  // A fault thrown inside it (by the standard library) is logged and ends only this check.
  void Check(std::stop_token stop);
  // The resident size of this process in bytes.
  Result<uint64_t> memSelfRSS();
  // Restarts ExePath with the start-up arguments and the minimal flag; returns only when that
  // could not be done or the node is stopping during the pause before it.
  void execSelfMinimal(std::stop_token stop);

  uint32_t trips() const { return trips_; }

 private:
  void checkOnce(std::stop_token stop);

  MemWatchdogDeps deps_;
  uint32_t trips_ = 0;  // only the watchdog task touches it
};

}  // namespace hivrel
