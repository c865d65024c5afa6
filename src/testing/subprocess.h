// Runs a program to completion for integration tests: arguments, extra environment, and
// both output streams captured.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace hivrel::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process ended by a signal
  std::string out;
  std::string err;
};

// Whether process `pid` ends (or is already gone) within five seconds: a killed process dies
// a moment after the signal is sent, its pipes closing before it is a zombie.
bool ProcessEnds(pid_t pid);

// Runs `argv` with the test's environment less every HIVREL_ and DEBUG variable, plus `env`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// A process left running, with standard error readable line by line; killed and reaped on
// destruction.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Reads standard error until a line containing `text` arrives or the stream ends, for at
  // most `timeout_ms`; the text read so far is in err().
  bool WaitForLine(const std::string& text, int timeout_ms);
  // Sends `sig` and reaps the process; returns what Wait returns.
  int Signal(int sig);
  // Reads the rest of standard error and reaps; the exit status, or -signal.
  int Wait();
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string err_;
};

}  // namespace hivrel::testing
