// Check scripts: the scripts directory runs once per watch cycle under one deadline, each
// script's output lines join the node's own report, and the `test` tool runs one script the
// same way. Shell scripts may go through the shell pool (shell_pool.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "config/settings.h"
#include "monitor/batch.h"
#include "platform/process.h"
#include "report/report.h"

namespace hivrel {

inline constexpr int kScriptConcurrency = 32;
inline constexpr size_t kStdoutCapture = 65536;
inline constexpr size_t kStderrCapture = 8192;
inline constexpr int kMaxCountedLines = 100;

// What the script machinery needs of the node.
struct ScriptContext {
  const Settings& settings;  // MyID, ExePath, Version, ScriptsDir and the scripts settings
  // Reverse lookup of an address through the node's caches (Network::LookupName); empty when
  // there is no name.
  std::function<std::string(const std::string& ip)> lookup_name;
};

// Keeps at most `cap` bytes of a stream; a write always reports the whole input as taken, so
// the writer never sees its output refused.
class capWriter {
 public:
  explicit capWriter(size_t cap) : cap_(cap) {}
  size_t Write(std::string_view bytes) EXCLUDES(mu_);
  size_t Len() EXCLUDES(mu_);
  std::string Snapshot() EXCLUDES(mu_);
  std::string Tail() EXCLUDES(mu_) { return Snapshot(); }

 private:
  Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
  const size_t cap_;
};

// One run's outcome: the captures, whether the process started, and its error (a failed
// start, a failed end such as "exit status 3", or the deadline error).
struct RunOutcome {
  std::string out;
  std::string err;
  bool started = false;
  std::optional<Error> error;
  std::optional<ExitStatus> exit;  // how the process ended, when it ended on its own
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
RunOutcome runCmdOnce(Deadline deadline, const ProcessCommand& command);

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
void noteUnresolvedIP(const std::string& address);
// The unresolved address log behind noteUnresolvedIP, at `now` (monotonic seconds): true, and
// `address` recorded, unless it was recorded in the 3600 seconds before.
bool unresolvedIPDue(const std::string& address, int64_t now);
Shebang shebangInterp(const std::string& path);
uint64_t hashFileContent(const std::string& path);
// The node's environment less every HIVREL_ variable, plus HIVREL_BIN, HIVREL_HOST,
// HIVREL_VERSION and HIVREL_SCRIPTS (`dir`, as the given text).
std::vector<std::string> scriptEnv(const ScriptContext& ctx, const std::string& dir);
// The last 512 bytes of `message`, without a leading partial UTF-8 sequence.
std::string messageTail(std::string_view message);

}  // namespace hivrel
