/*
 * Compares this process's resident size with a percentage of host memory and, after enough
 * consecutive checks over it, re-executes the program with a minimal flag. Run sleeps one period
 * between checks, and Check wraps checkOnce so that a thrown exception ends only that check.
 * checkOnce counts consecutive trips in trips_ and hands off to execSelfMinimal, which builds the
 * new argument list with appendMinimalArg.
 */
#include "upkeep/mem_watchdog.h"

#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "config/flags.h"

namespace hivrel {

// Strips one or two leading dashes, so "---minimal" leaves "-minimal" and is not the flag. The
// rest must be exactly "minimal", optionally followed by "=value".
std::pair<bool, bool> minimalArgValue(std::string_view arg) {
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  }
  size_t eq = arg.find('=');
  if (arg.substr(0, eq) != "minimal") return {false, false};
  if (eq == std::string_view::npos) return {true, true};
  // A value that ParseBool rejects, such as "yes" or an empty one, counts as the bare flag and
  // gives true.
  return {true, ParseBool(arg.substr(eq + 1)).value_or(true)};
}

std::vector<std::string> appendMinimalArg(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool kept = false;
  for (const std::string& arg : args) {
    auto [is_flag, on] = minimalArgValue(arg);
    // Drops every false flag and every true one after the first kept, so the first true flag stays
    // where it was.
    if (is_flag && (!on || kept)) continue;
    kept = kept || is_flag;
    out.push_back(arg);
  }
  if (!kept) out.push_back("-minimal");
  return out;
}

void MemWatchdog::Run(std::stop_token stop) {
  if (deps_.settings.env().mem_max_pct == 0) return;
  while (deps_.clock.SleepFor(kMemCheckPeriod, stop)) Check(stop);
}

void MemWatchdog::Check(std::stop_token stop) {
  try {
    checkOnce(stop);
  } catch (const std::exception& e) {
    msgLine({"Memory watchdog recovered from panic: ", e.what()});
  } catch (...) {
    msgLine({"Memory watchdog recovered from panic: ", "unknown fault"});
  }
}

void MemWatchdog::checkOnce(std::stop_token stop) {
  Result<uint64_t> rss = memSelfRSS();
  if (!rss) {
    msgLine({"Memory watchdog: RSS unreadable: ", rss.error()});
    trips_ = 0;
    return;
  }
  Result<VirtualMemory> memory = deps_.metrics.Memory();
  if (!memory) {
    msgLine({"Memory watchdog: system memory unreadable: ", memory.error()});
    trips_ = 0;
    return;
  }
  const int64_t limit = deps_.settings.env().mem_max_pct;
  const uint64_t total = memory->total;
  // The share is integer and rounded down: a limit of 5 on 16 GiB gives 858,993,459 bytes, and
  // only a size strictly above that counts. A zero total never trips.
  bool over = total != 0 && *rss > static_cast<uint64_t>(limit) * total / 100;
  trips_ = over ? trips_ + 1 : 0;
  if (trips_ < kMemTripsToRestart) return;
  // The count resets before acting, so a failed exec, an already-minimal node or a thrown fault
  // all need another full run of trips before the next attempt.
  trips_ = 0;
  if (deps_.settings.MinimalMemory()) {
    msgLine({"Memory watchdog: RSS ", *rss, " exceeds ", limit,
             "% of system memory but already -minimal; nothing further to shed"});
    return;
  }
  msgLine({"Memory watchdog: RSS ", *rss, " exceeds ", limit,
           "% of system memory; restarting -minimal"});
  execSelfMinimal(stop);
}

Result<uint64_t> MemWatchdog::memSelfRSS() { return deps_.metrics.ResidentBytes(); }

void MemWatchdog::execSelfMinimal(std::stop_token stop) {
  msgLine({LocalTimeText(deps_.clock.UnixSeconds()), "Restarting -minimal"});
  int64_t pause = deps_.random.Uniform(kMinimalRestartJitterSeconds);
  if (!deps_.clock.SleepFor(std::chrono::seconds(pause), stop)) return;
  // The executable as resolved at start, not the program name it was started by: a bare
  // "hivrel" would name a file in the working directory, or nothing.
  const Error failed =
      deps_.restarter.Exec(deps_.settings.ExePath(), appendMinimalArg(deps_.restarter.StartArgs()));
  msgLine({"Exec -minimal failed: ", failed});
}

}  // namespace hivrel
