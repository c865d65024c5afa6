// A real daemon for integration tests: alone in a network namespace of its own (its own
// loopback, host name web01), with clients run inside that namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace hivrel {

inline const std::string kBin = HIVREL_BINARY;

inline bool namespacesAvailable() {
  static const bool ok =
      geteuid() == 0 && testing::RunProcess({"unshare", "-n", "-u", "true"}).exit_status == 0 &&
      testing::RunProcess({"sh", "-c", "command -v nsenter && command -v ip"}).exit_status == 0;
  return ok;
}

// A daemon named web01 alone in a network namespace of its own.
class Daemon {
 public:
  // `hosts`, when given, is bind-mounted over /etc/hosts in a mount namespace of the daemon's
  // own, so its reverse names are the test's.
  explicit Daemon(std::vector<std::string> flags, std::map<std::string, std::string> env = {},
                  const std::string& hosts = "") {
    std::string cmd = "hostname web01 && ip link set lo up && ";
    if (!hosts.empty()) cmd += "mount --bind '" + hosts + "' /etc/hosts && ";
    cmd += "exec \"$0\"";
    for (size_t i = 0; i < flags.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"unshare", "-n", "-u"};
    if (!hosts.empty()) argv.push_back("-m");
    argv.insert(argv.end(), {"sh", "-c", cmd, kBin});
    argv.insert(argv.end(), flags.begin(), flags.end());
    env.emplace("HIVREL_SEEDER", "");
    process_ = std::make_unique<testing::RunningProcess>(argv, env);
    started_ = process_->WaitForLine("I am known as:", 10000);
  }
  ~Daemon() { process_->Signal(SIGKILL); }

  bool started() const { return started_; }
  // Runs hivrel with `args` inside the daemon's network namespace.
  testing::ProcessResult client(std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(process_->pid()), "-n", kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, env);
  }
  // Runs `fn` on a thread that has joined the daemon's network namespace.
  void inNamespace(const std::function<void()>& fn) {
    std::thread t([&] {
      int ns = open(("/proc/" + std::to_string(process_->pid()) + "/ns/net").c_str(), O_RDONLY);
      ASSERT_GE(ns, 0);
      ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
      close(ns);
      fn();
    });
    t.join();
  }
  // Waits until the service on `port` accepts connections.
  bool awaitPort(uint16_t port) {
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      inNamespace(
          [&] { up = static_cast<bool>(ConnectTcp("127.0.0.1", port, std::chrono::seconds(1))); });
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return up;
  }
  // The log once a line containing `until` has arrived (or after ten seconds without it).
  std::string log(const std::string& until) {
    process_->WaitForLine(until, 10000);
    return process_->err();
  }

 private:
  std::unique_ptr<testing::RunningProcess> process_;
  bool started_ = false;
};

}  // namespace hivrel
