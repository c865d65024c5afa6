// The shell pool's own pieces, shared by its sources (shell_pool.cc: key, eligibility and
// bookkeeping; pool_task.cc: one script on a shell; pool_schedule.cc: a batch's shell tasks),
// the runner that owns the ShellPool, and their tests. The pool state (current key, idle
// shells, live count, generation) is the ShellPool's, under its mutex; shells are started and
// reaped outside it. A shell is used by one task at a time: it is off the idle list while in
// use. A shell that goes is killed with its group and reaped by its ChildProcess, on the
// runner's reaper when it does not end at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "monitor/batch.h"
#include "monitor/scripts.h"
#include "monitor/shell_pool.h"
#include "platform/process.h"

namespace hivrel {

inline constexpr int kMaxPoolShells = 32;
inline constexpr std::chrono::seconds kPreludeWait{10};
inline constexpr std::chrono::seconds kShellMaxAge{1800};
inline constexpr size_t kStartMarkerLimit = 64;

// The interpreters a pool shell may be: "sh", "bash", "dash", ...
bool isShellName(std::string_view name);
// Names Windows runs natively (".bat", ".cmd", ".ps1", ".exe", ".com", any case): never
// handed to a shell.
bool isNativeWindowsScript(std::string_view name);
// A script without "#!" interpreter, or whose interpreter is, by its last path element, the
// same shell as the prelude's, with no arguments.
bool isPoolShellScript(const std::string& script, const std::string& prelude_interp);
// Whether the direct-run fallback may run `path` through a shell.
bool WSLDirectEligible(const std::string& path);
// The path as the shell sees it: the identity for an absolute path, a relative one made
// absolute against the working directory; an empty path cannot be translated.
std::optional<std::string> WinToWSL(const std::string& path);
// `path` between single quotes, each inner quote written as '\''.
std::string shellQuote(std::string_view path);
// The last element of a slash-separated path.
std::string_view lastElement(std::string_view path);
// An interpreter named without "/" as found on PATH (unchanged when it is not there).
std::string interpreterPath(const std::string& interp);
// HIVREL_SCRIPTS_POOL's raw text as a pool size: unset or empty 1, not an integer or negative
// 1, at most 32, 0 off; 0 whenever no shell is available.
int poolSizeFrom(const std::optional<std::string>& raw, bool shell_available);

// Bytes read from one of a shell's output streams and not yet taken by a marker read.
struct ShellStream {
  int fd = -1;
  std::string pending;
  bool eof = false;
};

struct PoolShell {
  ChildProcess proc;  // killed and reaped when the shell goes
  ShellStream out;    // over proc.stdout_fd
  ShellStream err;    // over proc.stderr_fd
  int uses = 0;       // scripts completed
  std::chrono::steady_clock::time_point born;
  bool broken = false;  // must not be reused
  uint64_t gen = 0;     // pool generation at which it was handed out
};
using ShellHandle = std::unique_ptr<PoolShell>;

// Starts a shell for `key` and waits up to `prelude_wait` for it to have sourced common.sh.
// Errors: "scripts dir not translatable to WSL: %s", "common.sh failed to source",
// "common.sh source timed out", or the failed start or write.
Result<ShellHandle> spawnPoolShell(const PoolKey& key, const ScriptContext& ctx,
                                   std::chrono::milliseconds prelude_wait = kPreludeWait);

// The pool: its key, idle shells, live count and generation under one mutex; the prelude's
// content hash, taken again only when its path, time or size changes; and the number of the
// last task run on any shell, which tells one task's markers from another's.
class ShellPool {
 public:
  explicit ShellPool(Clock& clock) : clock_(clock) {}
  ShellPool(const ShellPool&) = delete;
  ShellPool& operator=(const ShellPool&) = delete;

  // An idle shell (the most recently released) or a new one while fewer than `limit` live;
  // none when the limit is reached or the start fails. A key that differs from the pool's
  // retires every idle shell first.
  ShellHandle Acquire(int limit, const PoolKey& key, const ScriptContext& ctx) EXCLUDES(mu_);
  // Back to the idle list when still fit for `key`, else reaped.
  void Release(ShellHandle shell, int reuse_limit, const PoolKey& key) EXCLUDES(mu_);
  // Retires every pool shell; shells in use are retired when they come back.
  void Invalidate() EXCLUDES(mu_);
  uint64_t PreludeHash(const std::string& path, int64_t mtime, int64_t size) EXCLUDES(memo_mu_);
  uint64_t NextTask() { return ++task_seq_; }

 private:
  struct PreludeMemo {
    std::string path;
    int64_t mtime = 0;
    int64_t size = 0;
    uint64_t hash = 0;
  };

  Clock& clock_;
  Mutex mu_;
  std::optional<PoolKey> key_ GUARDED_BY(mu_);
  std::vector<ShellHandle> idle_ GUARDED_BY(mu_);  // last released at the back
  int live_ GUARDED_BY(mu_) = 0;                   // idle plus in use
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  Mutex memo_mu_;
  PreludeMemo memo_ GUARDED_BY(memo_mu_);
  std::atomic<uint64_t> task_seq_{0};
};

// Writes all of `text` to a shell's standard input. A shell that has ended makes this an error
// (EPIPE), never a signal that would end the node.
Result<void> writeToShell(int fd, std::string_view text);

struct MarkerRead {
  std::string bytes;   // what came before the marker, at most the limit
  int number = -1;     // the decimal number after the marker, less a trailing "__"; -1 if none
  bool found = false;  // the marker came; false at the end of the stream or on expiry
  bool expired = false;
};
// Reads `stream` up to the line that carries `marker`, keeping at most `limit` bytes of what
// comes before it; bytes after the marker's line stay pending for the next read.
MarkerRead readUntilMarker(ShellStream& stream, std::string_view marker, size_t limit,
                           Deadline deadline);

// Runs one script in a subshell of `shell`: the captures, started = true, and the error (a
// failed write, "exit status %d", or the deadline error, then without output and with the
// shell killed and marked broken).
RunOutcome runPoolTask(Deadline deadline, const ScriptContext& ctx, PoolShell& shell,
                       const std::string& script);
// The records of a pooled run, by the same rules as a direct run's.
void foldPoolResult(const ScriptContext& ctx, std::string_view name, const RunOutcome& run,
                    LineQueue& queue);

}  // namespace hivrel
