// What the shell pool tests share: a scripts directory in a temporary folder with the node's
// settings for it, a pool emptied before and after each test, and whether a shell process
// has been reaped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/pool_shell.h"
#include "monitor/script_test_fixture.h"

namespace hivrel::testing {

class PoolTest : public ScriptDirTest {
 protected:
  void SetUp() override {
    ScriptDirTest::SetUp();
    scripts_ = mkdir("scripts");
    configure(std::nullopt);
    poolInvalidate();
  }
  void TearDown() override {
    poolInvalidate();
    ScriptDirTest::TearDown();
  }

  // Settings with HIVREL_SCRIPTS_POOL `pool` (raw text) and HIVREL_SCRIPTS_REUSE `reuse`.
  void configure(std::optional<std::string> pool, int64_t reuse = 200) {
    Settings base = scriptSettings(scripts_);
    EnvSettings env = base.env();
    env.scripts_pool = std::move(pool);
    env.scripts_reuse = reuse;
    ExeFacts exe{.path = base.ExePath(), .name = base.ExeName(), .dir = base.ExeDir(),
                 .canonical = base.CanonicalName()};
    ctx_.reset();
    settings_ = std::make_unique<Settings>(env, base.Version(), exe, base.MyID());
    ctx_ = std::make_unique<ScriptContext>(
        ScriptContext{*settings_, [](const std::string&) { return std::string(); }});
  }

  // A script in the scripts directory.
  std::string script(const std::string& name, const std::string& content, mode_t mode = 0755) {
    return write("scripts/" + name, content, mode);
  }
  PoolKey key() {
    std::optional<PoolKey> k = poolPreludeKey(*ctx_, scripts_);
    EXPECT_TRUE(k.has_value());
    return k.value_or(PoolKey{});
  }
  static Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }
  static Deadline later() { return in(std::chrono::seconds(20)); }

  // Runs `names` (scripts already written) as one batch's shell tasks; the records they queued.
  std::vector<ScriptLine> batch(const std::vector<std::string>& names, int pool_size,
                                Deadline deadline, ShellBatchResult* result = nullptr) {
    std::vector<ShellTask> tasks;
    for (const std::string& name : names) tasks.push_back({scripts_ + "/" + name, name});
    Semaphore sem(kScriptConcurrency);
    LineQueue queue(1024);
    ShellBatchResult r = runShellTasksOrdered(deadline, pool_size, sem, tasks, queue, key(), *ctx_);
    if (result != nullptr) *result = r;
    return drain(queue);
  }

  std::string scripts_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ScriptContext> ctx_;
};

inline ScriptLine reportLine(std::string host, std::string test, std::string value) {
  return ScriptLine{.status = 0, .host = std::move(host), .test = std::move(test),
                    .value = std::move(value), .err = {}};
}

// Whether process `pid` has ended and been waited for (by the pool's reaper) within a few
// seconds. Defined in shell_pool_test.cc.
bool reaped(pid_t pid);

}  // namespace hivrel::testing
