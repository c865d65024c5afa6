/*
 * Tests the pool scheduling entry points through the PoolTest fixture: a batch spread over several
 * shells at once, batches whose shells cannot be had, the test tool's one-off shell, the scripts
 * it leaves to the direct run, and the direct-run fallback. Scripts are written into the fixture's
 * scripts directory, and common.sh is the prelude each pool shell sources before any task.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "monitor/pool_shell.h"
#include "monitor/pool_test_fixture.h"

namespace hivrel::testing {
namespace {

// Defined by the prelude. It prints a tab-separated OK record, whose second argument the
// expectations read as the line's test and whose third as its value.
const std::string kSay = "say() { printf 'OK\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$3\"; }\n";

// In a subshell "$$" still names the parent shell, so four distinct pids prove four separate pool
// shells. The barrier makes each script wait until all four have started, so the batch can only
// finish when they run at once.
TEST_F(PoolTest, ParallelModeRunsTasksOnSeveralShellsAtOnce) {
  script("common.sh", kSay, 0644);
  configure("4");
  // Each script waits until all four have started, so they can only end when they run at once.
  std::string barrier = mkdir("barrier");
  std::vector<std::string> names = {"a.sh", "b.sh", "c.sh", "d.sh"};
  for (const std::string& name : names) {
    script(name, ": > '" + barrier + "/" + name + "'\n" + "until [ \"$(ls '" + barrier +
                     "' | wc -l)\" -ge 4 ]; do sleep 0.01; done\nsay web01 pid $$\n");
  }
  ShellBatchResult result;
  std::vector<ScriptLine> lines = batch(names, poolSize(*settings_), later(), &result);
  ASSERT_EQ(lines.size(), 4u);
  std::set<std::string> pids;
  for (const ScriptLine& line : lines) pids.insert(line.value);
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.finished.size(), 4u);
}

// With pool size 1 the batch runs in order. a runs on the first shell, then the next shell's
// prelude finds the flag and returns 1. b and c get no records and are not marked finished, which
// leaves them for the direct run.
TEST_F(PoolTest, NoShellMeansPoolUnavailableWithTheFinishedScripts) {
  // The prelude sources once; the shell that replaces the first cannot start.
  std::string flag = dir_ + "/sourced";
  script("common.sh", kSay + "[ -e '" + flag + "' ] && return 1\n: > '" + flag + "'\n", 0644);
  configure(std::nullopt, 1);
  script("a.sh", "say web01 a ran\n");
  script("b.sh", "say web01 b ran\n");
  script("c.sh", "say web01 c ran\n");
  ShellBatchResult result;
  std::vector<ScriptLine> lines = batch({"a.sh", "b.sh", "c.sh"}, 1, later(), &result);
  EXPECT_EQ(lines, std::vector<ScriptLine>{reportLine("web01", "a", "ran")});
  EXPECT_EQ(result.failure, "pool unavailable");
  EXPECT_EQ(result.finished, std::set<std::string>{scripts_ + "/a.sh"});

  // The prelude always fails, so parallel mode with three workers gets no shell at all: no
  // records, nothing finished.
  script("common.sh", "false\n", 0644);
  lines = batch({"a.sh", "b.sh", "c.sh"}, 3, later(), &result);
  EXPECT_EQ(lines, std::vector<ScriptLine>{});
  EXPECT_EQ(result.failure, "pool unavailable");
  EXPECT_EQ(result.finished, std::set<std::string>{});
}

TEST_F(PoolTest, TestToolThroughAFreshShell) {
  std::string sourced = dir_ + "/sourced";
  script("common.sh", kSay + ": > '" + sourced + "'\n", 0644);
  std::string check = script("check.sh", "say web01 disk $$\n");
  LineQueue queue(16);
  EXPECT_TRUE(testViaPool(later(), *ctx_, scripts_, check, "check.sh", queue));
  std::vector<ScriptLine> lines = drain(queue);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].test, "disk");
  // The value is the shell's pid, which has been reaped because the test tool discards its shell
  // after one task.
  EXPECT_TRUE(reaped(std::stoi(lines[0].value))) << "the shell is not kept";
}

TEST_F(PoolTest, TestToolLeavesOtherScriptsToTheDirectRun) {
  std::string sourced = dir_ + "/sourced";
  std::string prelude = kSay + ": > '" + sourced + "'\n";
  struct Case {
    std::string why;
    std::optional<std::string> pool;
    std::string prelude;
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"pool off", "0", prelude, "check.sh", "say web01 disk ok\n"},
      {"no common.sh", std::nullopt, "", "check.sh", "say web01 disk ok\n"},
      {"not a shell script", std::nullopt, prelude, "check.py", "#!/usr/bin/python3\n"},
  };
  for (const Case& c : cases) {
    configure(c.pool);
    // Clearing the prelude and the sourced flag each round keeps a file from an earlier case from
    // hiding or faking a started shell.
    std::system(("rm -f '" + scripts_ + "/common.sh' '" + sourced + "'").c_str());
    if (!c.prelude.empty()) script("common.sh", c.prelude, 0644);
    std::string path = script(c.name, c.content);
    LineQueue queue(16);
    EXPECT_FALSE(testViaPool(later(), *ctx_, scripts_, path, c.name, queue)) << c.why;
    EXPECT_EQ(drain(queue), std::vector<ScriptLine>{}) << c.why;
    struct stat st;
    EXPECT_NE(stat(sourced.c_str(), &st), 0) << c.why << ": no shell was started";
  }

  // The pool is on and the script is eligible, but the prelude fails. The call still returns false
  // and queues one "common" failure record.
  configure(std::nullopt);
  script("common.sh", "false\n", 0644);
  std::string check = script("check.sh", "say web01 disk ok\n");
  LineQueue queue(16);
  EXPECT_FALSE(testViaPool(later(), *ctx_, scripts_, check, "check.sh", queue));
  EXPECT_EQ(drain(queue), std::vector<ScriptLine>{ScriptLine::Failure(
                              "common", "common.sh: common.sh failed to source")});
}

// Mode 0644 scripts still run, because the interpreter is invoked with the script as an argument.
// $0 is the script path, HIVREL_SCRIPTS is the scripts directory, "-e" from the shebang is passed
// through, and a script without a shebang goes to sh. The Python and PowerShell scripts are
// refused before anything starts.
TEST_F(PoolTest, FallbackRunsWhatTheKernelRefusesThroughItsShell) {
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    bool started;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {"noexec.sh", "#!/bin/sh\necho \"$0 $HIVREL_SCRIPTS\"\n", 0644, true,
       scripts_ + "/noexec.sh " + scripts_ + "\n", ""},
      {"noshebang", "echo plain\n", 0755, true, "plain\n", ""},
      {"envbash", "#!/usr/bin/env bash\necho \"${BASH_VERSION:+bash}\"\n", 0644, true, "bash\n",
       ""},
      {"strict", "#!/bin/sh -e\nfalse\necho not reached\n", 0644, true, "", "exit status 1"},
      {"check.py", "#!/usr/bin/python3\nprint('x')\n", 0644, false, "",
       "no WSL interpreter for check.py"},
      {"report.ps1", "Write-Output x\n", 0644, false, "", "no WSL interpreter for report.ps1"},
  };
  for (const Case& c : cases) {
    RunOutcome run = runFallbackOnce(later(), *ctx_, scripts_, script(c.name, c.content, c.mode));
    EXPECT_EQ(run.started, c.started) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.error ? run.error->message() : "", c.error) << c.name;
  }

  // The empty path passes the earlier checks and fails translation, so the message ends with the
  // empty path.
  RunOutcome nowhere = runFallbackOnce(later(), *ctx_, scripts_, "");
  EXPECT_FALSE(nowhere.started);
  EXPECT_EQ(nowhere.error->message(), "path not translatable to WSL: ");
}

}  // namespace
}  // namespace hivrel::testing
