// What the script tests share: a node's settings with a scripts directory in a temporary
// folder, script files written into it, a script runner of the test's own, and the records a
// queue received.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "monitor/batch.h"
#include "monitor/script_runner.h"
#include "monitor/scripts.h"
#include "platform/clock.h"
#include "testing/temp_dir.h"

namespace hivrel::testing {

// Without a pool unless `pool` names a pool size.
inline Settings scriptSettings(const std::string& dir, int64_t timeout = 15,
                               std::string pool = "0") {
  EnvSettings env;
  env.scripts = dir;
  env.scripts_timeout = timeout;
  env.scripts_pool = std::move(pool);
  ExeFacts exe{
      .path = "/opt/hivrel/hivrel", .name = "hivrel", .dir = "/opt/hivrel", .canonical = "hivrel"};
  return Settings(env, "1700000000", exe, "node1");
}

// A test's own script runner, with its reaper task running; on the real clock unless the
// test gives it another.
class TestScriptRunner {
 public:
  explicit TestScriptRunner(const Settings& settings,
                            std::function<std::string(const std::string&)> lookup = nullptr,
                            Clock* clock = nullptr)
      : runner_(settings, std::move(lookup), clock != nullptr ? *clock : system_clock_) {}
  const ScriptContext& ctx() const { return runner_.context(); }

 private:
  SystemClock system_clock_;
  ScriptRunner runner_;
  std::jthread reaper_{[this](std::stop_token stop) { runner_.RunReaper(stop); }};  // last
};

// Every record a run queued, in order. REQUIRES: the producers have finished.
inline std::vector<ScriptLine> drain(LineQueue& queue) {
  queue.Close();
  std::vector<ScriptLine> lines;
  while (std::optional<ScriptLine> line = queue.Pop()) lines.push_back(std::move(*line));
  return lines;
}

class ScriptDirTest : public ::testing::Test {
 protected:
  // Writes `name` (relative to the scripts directory) with `content` and `mode`.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string mkdir(const std::string& name) {
    std::string path = dir_ + "/" + name;
    ::mkdir(path.c_str(), 0755);
    return path;
  }

  testing::TempDir tmp_{"hivrel-scripts"};
  std::string dir_ = tmp_.path();
};

}  // namespace hivrel::testing
