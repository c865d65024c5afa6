// Captures what the log writes while it lives, draining a pipe on a thread so writers
// never block. Finish() restores the previous log descriptor and returns the text.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"

namespace hivrel::testing {

class LogCapture {
 public:
  LogCapture() {
    if (pipe(fds_) != 0) std::abort();
    previous_ = SetLogFd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out_.append(buf, n);
    });
  }
  ~LogCapture() { Finish(); }
  std::string Finish() {
    if (reader_.joinable()) {
      SetLogFd(previous_);
      close(fds_[1]);
      reader_.join();
      close(fds_[0]);
    }
    return out_;
  }

 private:
  int fds_[2];
  int previous_;
  std::thread reader_;
  std::string out_;
};

}  // namespace hivrel::testing
