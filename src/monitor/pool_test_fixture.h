// What the shell pool tests share: a scripts directory in a temporary folder with the node's
// settings for it, a script runner (and so a pool) of the test's own, and whether a shell
// process has been reaped.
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
  }
  void TearDown() override {
    runner_.reset();
    ScriptDirTest::TearDown();
  }

  // Settings with HIVREL_SCRIPTS_POOL `pool` (raw text) and HIVREL_SCRIPTS_REUSE `reuse`, and
  // a new runner for them on `clock` (the real clock when null).
  void configure(std::optional<std::string> pool, int64_t reuse = 200, Clock* clock = nullptr) {
    Settings base = scriptSettings(scripts_);
    EnvSettings env = base.env();
    env.scripts_pool = std::move(pool);
    env.scripts_reuse = reuse;
    ExeFacts exe{.path = base.ExePath(),
                 .name = base.ExeName(),
                 .dir = base.ExeDir(),
                 .canonical = base.CanonicalName()};
    runner_.reset();
    settings_ = std::make_unique<Settings>(env, base.Version(), exe, base.MyID());
    runner_ = std::make_unique<TestScriptRunner>(
        *settings_, [](const std::string&) { return std::string(); }, clock);
    ctx_ = &runner_->ctx();
  }
  ShellPool& pool() { return ctx_->pool; }

  // A script in the scripts directory.
  std::string script(const std::string& name, const std::string& content, mode_t mode = 0755) {
    return write("scripts/" + name, content, mode);
  }
  PoolKey key() {
    std::optional<PoolKey> k = poolPreludeKey(*ctx_, scripts_);
    EXPECT_TRUE(k.has_value());
    return k.value_or(PoolKey{});
  }
  Deadline in(std::chrono::milliseconds ms) { return Deadline::In(ctx_->clock, ms); }
  Deadline later() { return in(std::chrono::seconds(20)); }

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
  std::unique_ptr<TestScriptRunner> runner_;
  const ScriptContext* ctx_ = nullptr;
};

inline ScriptLine reportLine(std::string host, std::string test, std::string value) {
  return ScriptLine{.status = 0,
                    .host = std::move(host),
                    .test = std::move(test),
                    .value = std::move(value),
                    .err = {}};
}

// Whether process `pid` has ended and been waited for (by the pool's reaper) within a few
// seconds. Defined in shell_pool_test.cc.
bool reaped(pid_t pid);

}  // namespace hivrel::testing
