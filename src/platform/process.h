// Child processes: started in a process group of their own with a chosen environment and
// pipes, so a deadline can kill a script together with everything it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace hivrel {

struct ProcessCommand {
  std::vector<std::string> argv;  // argv[0] is the program path; no search of PATH
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the caller's
  bool stdin_pipe = false;        // else standard input reads /dev/null
};

struct ChildProcess {
  pid_t pid = -1;      // also the id of its process group
  UniqueFd stdin_fd;   // valid only with stdin_pipe
  UniqueFd stdout_fd;  // read ends, close-on-exec
  UniqueFd stderr_fd;
};

// Starts the process. A program the kernel refuses (missing, not executable, no known format)
// is an error here, with its errno text, and nothing runs.
Result<ChildProcess> StartProcess(const ProcessCommand& command);

// SIGKILL to the child's whole process group.
void KillProcessGroup(pid_t pid);

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return code == 0 && signal == 0; }
};

// Blocks until the child ends and reaps it.
Result<ExitStatus> WaitProcess(pid_t pid);

// "exit status 3", "signal: killed": the text of a failed end.
std::string ExitText(const ExitStatus& status);

// The first executable named `name` on the PATH of the running process, or empty.
std::string FindOnPath(std::string_view name);

// The running process's environment without the variables whose names begin with `prefix`.
std::vector<std::string> EnvironmentWithout(std::string_view prefix);

}  // namespace hivrel
