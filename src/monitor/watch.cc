#include "monitor/watch.h"

#include "base/panic_guard.h"
#include "report/report.h"

namespace hivrel {

void WatchCycle(const WatchDeps& deps) {
  recoverFault("Watch cycle recovered from panic: ", [&] {
    Report report;
    deps.system.BasicStatus(report);
    ScriptStatus(report, deps.scripts);
    deps.rtt.ReportRTT(report, deps.settings.MyID());
    deps.own_report.AddLocalHost(report);
  });
}

void Watch(const WatchDeps& deps, std::stop_token stop) {
  do {
    // Read each time: switching external-monitor mode skips cycles without ending the task.
    if (!deps.settings.ExternalMode()) WatchCycle(deps);
  } while (deps.clock.SleepFor(kWatchPeriod, stop));
}

}  // namespace hivrel
