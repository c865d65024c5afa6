// The shell pool: shell scripts of the scripts directory run inside long-lived shells that
// have sourced the directory's common.sh once, each script in a subshell between markers that
// carry its output and exit status. On Linux a pool shell is the prelude's interpreter run
// locally with -s; a script the kernel refuses to execute runs once through its shell instead.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/batch.h"
#include "monitor/scripts.h"

namespace hivrel {

// What the pool's shells were started for; all shells share one key.
struct PoolKey {
  std::string dir;
  int64_t mtime = 0;  // common.sh modification time, Unix nanoseconds
  int64_t size = 0;
  uint64_t hash = 0;
  std::string interp;
  std::string interpA;  // interpreter arguments joined by 0x1F
  std::string bin;
  std::string host;  // MyID, which the shells carry as HIVREL_HOST: a renamed node retires them
  bool operator==(const PoolKey&) const = default;
};

struct ShellTask {
  std::string script;  // full path
  std::string name;    // file name
};

struct ShellBatchResult {
  std::string failure;  // empty: no pool failure
  // Scripts (full paths) whose records are queued: run, or not started at the deadline.
  std::set<std::string> finished;
};

// Whether a local shell can be started ("sh" on PATH); looked up once.
bool WSLAvailable();
// HIVREL_SCRIPTS_POOL as the pool size (0: off); 0 when no shell is available.
int poolSize(const Settings& settings);
int poolReuse(const Settings& settings);
std::optional<PoolKey> poolPreludeKey(const ScriptContext& ctx, const std::string& dir);
bool poolEligible(const std::string& script, const std::string& prelude_interp);
// Runs the batch's shell tasks through the pool under the batch's deadline and semaphore.
ShellBatchResult runShellTasksOrdered(Deadline deadline, int pool_size, Semaphore& sem,
                                      const std::vector<ShellTask>& tasks, LineQueue& queue,
                                      const PoolKey& key, const ScriptContext& ctx);
// The `test` tool's use of a fresh pool shell; false when the script was not taken.
bool testViaPool(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                 const std::string& script, const std::string& name, LineQueue& queue);
// Runs a script the kernel would not execute through its shell, once.
RunOutcome runFallbackOnce(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                           const std::string& script);

}  // namespace hivrel
