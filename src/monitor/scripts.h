// Check scripts: the scripts directory runs once per watch cycle under one deadline, each
// script's output lines join the node's own report, and the `test` tool runs one script the
// same way. Shell scripts may go through the shell pool (shell_pool.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "config/settings.h"
#include "monitor/batch.h"
#include "platform/child_run.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "report/report.h"

namespace hivrel {

inline constexpr int kScriptConcurrency = 32;
inline constexpr size_t kStdoutCapture = 65536;
inline constexpr size_t kStderrCapture = 8192;
inline constexpr int kMaxCountedLines = 100;

class ShellPool;

// Addresses that scripts named without a reverse name; each is logged at most once an hour.
class UnresolvedLog {
 public:
  // True, and `address` recorded, unless it was recorded in the 3600 seconds before `now`
  // (monotonic seconds).
  bool Due(const std::string& address, int64_t now) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, int64_t> logged_ GUARDED_BY(mu_);
};

// What the script machinery needs of the node, and the state it keeps between runs (owned by
// the ScriptRunner, script_runner.h).
struct ScriptContext {
  const Settings& settings;  // MyID, ExePath, Version, ScriptsDir and the scripts settings
  // Reverse lookup of an address through the node's caches (Network::LookupName); empty when
  // there is no name.
  std::function<std::string(const std::string& ip)> lookup_name;
  Clock& clock;  // every deadline of a run is on this clock
  ChildReaper& reaper;
  ShellPool& pool;
  UnresolvedLog& unresolved;
};

// The interpreter named by a script's "#!" line and its arguments; empty interp when none.
struct Shebang {
  std::string interp;
  std::vector<std::string> args;
  bool operator==(const Shebang&) const = default;
};

// Runs the scripts directory and appends its lines to `report`.
void ScriptStatus(Report& report, const ScriptContext& ctx);

struct TestOutput {
  std::string text;  // one line per record, own name first
  int worst = 0;     // 0..2; a failure line counts as 1
};
// Runs one script for the `test` tool.
Result<TestOutput> TestScript(const ScriptContext& ctx, const std::string& dir,
                              const std::string& script);

// Runs one script directly and queues its records.
void runScript(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
               const std::string& script, const std::string& name, LineQueue& queue);
RunOutcome runOnce(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                   const std::string& script, const std::vector<std::string>& args);
// Starts, watches and reaps one prepared command: stdout kept up to 64 KiB, stderr up to
// 8 KiB; at the deadline the whole process group is killed.
RunOutcome runCmdOnce(Deadline deadline, const ScriptContext& ctx, const ProcessCommand& command);

// Parses a run's standard output; returns the counted lines (report and malformed lines).
int parseScriptLines(const ScriptContext& ctx, std::string_view name, std::string_view out,
                     LineQueue& queue);
// What a finished run adds beside its report lines: parses `out`, then queues the time-out,
// not-started or failure line its error calls for. Shared by direct and pooled runs.
void foldRunResult(const ScriptContext& ctx, std::string_view name, const RunOutcome& run,
                   LineQueue& queue);

std::string scriptBase(std::string_view name);
bool isBackup(std::string_view name);
std::optional<std::string> validScriptHost(std::string_view host);
std::string resolveForeignHost(const ScriptContext& ctx, const std::string& host);
// Logs, at most hourly per address, that a script's foreign host stays an address.
void noteUnresolvedIP(const ScriptContext& ctx, const std::string& address);
Shebang shebangInterp(const std::string& path);
uint64_t hashFileContent(const std::string& path);
// The node's environment less every HIVREL_ variable, plus HIVREL_BIN, HIVREL_HOST,
// HIVREL_VERSION and HIVREL_SCRIPTS (`dir`, as the given text).
std::vector<std::string> scriptEnv(const ScriptContext& ctx, const std::string& dir);
// The last 512 bytes of `message`, without a leading partial UTF-8 sequence.
std::string messageTail(std::string_view message);

}  // namespace hivrel
