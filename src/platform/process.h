// Child processes: started in a process group of their own with a chosen environment and
// pipes, so a deadline can kill a script together with everything it started. A ChildProcess
// owns its child and never leaves it running or unreaped; one that outlives its SIGKILL for a
// while goes to a ChildReaper, whose owner waits for it on a task of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/socket.h"

namespace hivrel {

struct ProcessCommand {
  std::vector<std::string> argv;  // argv[0] is the program path; no search of PATH
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the caller's
  bool stdin_pipe = false;        // else standard input reads /dev/null
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return code == 0 && signal == 0; }
};

// Children whose group was killed but which had not ended yet: each is waited for in turn on
// the owner's task, so that no caller blocks on a child's end and none is left a zombie.
class ChildReaper {
 public:
  ChildReaper() = default;
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  // Waits for every child still handed over.
  ~ChildReaper();

  void Add(pid_t pid) EXCLUDES(mu_);
  // Waits for the children handed over until `stop`, and then for those still waiting.
  void Run(std::stop_token stop) EXCLUDES(mu_);

 private:
  // The next child to wait for; none once stopped with nothing left.
  std::optional<pid_t> next(std::stop_token stop) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<pid_t> pids_ GUARDED_BY(mu_);
};

// A started child. It owns the process until it is reaped: its destructor kills the child's
// whole group and reaps it, handing a child that has not ended yet to its reaper. Until the
// child is reaped its id stays its own, so the group can still be killed after it has ended.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, ChildReaper* reaper) : pid_(pid), reaper_(reaper) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { End(std::chrono::milliseconds::zero()); }

  // Also the id of its process group; -1 once reaped or handed to the reaper.
  pid_t pid() const { return pid_; }
  // SIGKILL to the child's whole process group.
  void KillGroup() const;
  // A descriptor that becomes readable when the child ends, opened at the first call.
  Result<int> ExitFd();
  // How the child ended, once it has; it stays unreaped. Blocks until it ends.
  Result<ExitStatus> PeekExit() const;
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> Wait();
  // Kills the group and reaps the child, waiting at most `grace` for its end; a child still
  // running then goes to the reaper (without one it is waited for).
  void End(std::chrono::milliseconds grace);

  UniqueFd stdin_fd;   // valid only with stdin_pipe
  UniqueFd stdout_fd;  // read ends, close-on-exec
  UniqueFd stderr_fd;

 private:
  pid_t pid_ = -1;
  ChildReaper* reaper_ = nullptr;
  UniqueFd exit_fd_;
};

// Starts the process; its group is killed and it is reaped when the ChildProcess goes, by
// `reaper` if it has not ended at once. A program the kernel refuses (missing, not executable,
// no known format) is an error here, with its errno text, and nothing runs.
Result<ChildProcess> StartProcess(const ProcessCommand& command, ChildReaper* reaper = nullptr);

// "exit status 3", "signal: killed": the text of a failed end.
std::string ExitText(const ExitStatus& status);

// The first executable named `name` on the PATH of the running process, or empty.
std::string FindOnPath(std::string_view name);

// The running process's environment without the variables whose names begin with `prefix`.
std::vector<std::string> EnvironmentWithout(std::string_view prefix);

}  // namespace hivrel
