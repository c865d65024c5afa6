// A restarter for tests: records every restart asked for and fails it with the scripted error,
// so the caller's failure path runs and the test process carries on.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/restarter.h"

namespace hivrel::testing {

class FakeRestarter final : public Restarter {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
  };

  explicit FakeRestarter(std::vector<std::string> start_args = {"hivrel"})
      : start_args_(std::move(start_args)) {}

  const std::vector<std::string>& StartArgs() const override { return start_args_; }
  Error Exec(const std::string& path, const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({path, args});
    return Error(error_, ErrorKind::kIo);
  }

  void SetError(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  const std::vector<std::string> start_args_;
  std::mutex mu_;
  std::string error_ = "No such file or directory";
  std::vector<Call> calls_;
};

}  // namespace hivrel::testing
