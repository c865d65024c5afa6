// The watch cycle: once a minute the node measures its host, runs its check scripts, adds its
// latency line and publishes the report as its own entry. A fault in one cycle loses only
// that cycle's report.
#pragma once

#include <chrono>
#include <stop_token>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/own_report.h"
#include "monitor/scripts.h"
#include "monitor/system_status.h"
#include "platform/clock.h"

namespace hivrel {

inline constexpr std::chrono::seconds kWatchPeriod{60};

struct WatchDeps {
  const Settings& settings;
  SystemStatus& system;
  const ScriptContext& scripts;
  RTTTable& rtt;
  OwnReport& own_report;  // AddLocalHost publishes the report
  Clock& clock;
};

// One cycle: system lines, script lines, the latency line, then publication.
void WatchCycle(const WatchDeps& deps);

// Runs a cycle (unless the node is in external-monitor mode), then sleeps a period after it,
// until `stop`.
void Watch(const WatchDeps& deps, std::stop_token stop);

}  // namespace hivrel
