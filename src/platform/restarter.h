// The restart seam: the running process becomes another executable in place (execve: same
// process id, same standard streams, the process's environment), so a supervisor that watches
// the process id sees one long-lived node. The restarter also keeps the command-line
// arguments the process was started with, which every restart reuses. Tests use
// testing::FakeRestarter, which records the restarts and fails them as scripted.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace hivrel {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // The arguments the process was started with, the program name first.
  virtual const std::vector<std::string>& StartArgs() const = 0;
  // Replaces this process with `path` run with `args` (the program name first, kept as the
  // process was started). `path` is the executable's absolute path as resolved at start (the
  // process's own is ExePath): a program name is not looked up, and one without a "/" is
  // refused. Returns only when that failed, with the reason.
  virtual Error Exec(const std::string& path, const std::vector<std::string>& args) = 0;
};

class ExecRestarter final : public Restarter {
 public:
  explicit ExecRestarter(std::vector<std::string> start_args)
      : start_args_(std::move(start_args)) {}
  const std::vector<std::string>& StartArgs() const override { return start_args_; }
  Error Exec(const std::string& path, const std::vector<std::string>& args) override;

 private:
  std::vector<std::string> start_args_;
};

}  // namespace hivrel
