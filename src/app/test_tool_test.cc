/*
 * Tests the test subcommand: refusals that exit 3, path resolution against a fixed scripts
 * directory and working directory, and real script runs whose exit code follows the worst reported
 * status.
 */
#include "app/test_tool.h"

#include <gtest/gtest.h>

#include <vector>

#include "monitor/script_test_fixture.h"

namespace hivrel {
namespace {

using testing::scriptSettings;

TEST(TestToolTest, RefusalsExitThree) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: hivrel test <script>\n"},
      {{"  "}, "usage: hivrel test <script>\n"},
      {{"common.sh"}, "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{" common.sh "}, "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{"/opt/hivrel/scripts/common.sh"},
       "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{"./scripts/common.sh/"},
       "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
  };
  // The scripts directory is never read, because every case is refused before a script is
  // resolved.
  Settings settings = scriptSettings("/opt/hivrel/scripts");
  testing::TestScriptRunner runner(settings);
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(runTestScript(c.args, runner.ctx(), out, err), 3);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }
}

TEST(TestToolTest, ResolvesScriptPaths) {
  struct Case {
    const char* arg;
    const char* dir;
    const char* path;
  } cases[] = {
      {"disk.sh", "/opt/hivrel/scripts", "/opt/hivrel/scripts/disk.sh"},
      {"./disk.sh", "/home/op", "/home/op/disk.sh"},
      {"checks/../disk.sh", "/home/op", "/home/op/disk.sh"},
      {"/srv/checks/disk.sh", "/srv/checks", "/srv/checks/disk.sh"},
      {"dir\\disk.sh", "/home/op", "/home/op/dir\\disk.sh"},
  };
  for (const Case& c : cases) {
    // With cwd "/home/op", "checks/../disk.sh" is joined and cleaned to /home/op/disk.sh, and a
    // backslash counts as a separator but stays in the path.
    ScriptTarget t = resolveTestScript(c.arg, "/opt/hivrel/scripts", "/home/op");
    EXPECT_EQ(t.scripts_dir, c.dir) << c.arg;
    EXPECT_EQ(t.script_path, c.path) << c.arg;
  }
}

class TestToolRunTest : public testing::ScriptDirTest {
 protected:
  int run(const std::string& arg) {
    Settings settings = scriptSettings(dir_);
    std::vector<std::string> args{arg};
    testing::TestScriptRunner runner(settings);
    // Each call builds fresh settings and a fresh runner over the fixture directory, while out_
    // and err_ persist between calls.
    return runTestScript(args, runner.ctx(), out_, err_);
  }
  std::string out_, err_;
};

TEST_F(TestToolRunTest, ExitsByTheWorstStatus) {
  struct Case {
    const char* body;
    int exit;
    const char* out;
  } cases[] = {
      {"printf 'OK\\th\\tt\\tv\\n'", 0, "node1\th\tOK\tt\tv\n"},
      {"printf 'WARN\\th\\tt\\tv\\n'", 1, "node1\th\tWARN\tt\tv\n"},
      {"printf 'CRIT\\th\\tt\\tv\\nOK\\th\\tt\\tv\\n'; exit 1", 2,
       "node1\th\tCRIT\tt\tv\nnode1\th\tOK\tt\tv\n"},
      {"exit 5", 1, "node1\tnode1\tWARN\tcheck\tcheck.sh: exit status 5\n"},
  };
  for (const Case& c : cases) {
    // The same check.sh is rewritten for each case. CRIT outranks the script's own exit 1 and
    // gives 2, and "exit 5" with no records yields one WARN record naming the status.
    write("check.sh", std::string("#!/bin/sh\n") + c.body + "\n");
    out_.clear();
    EXPECT_EQ(run("check.sh"), c.exit) << c.body;
    EXPECT_EQ(out_, c.out) << c.body;
    EXPECT_EQ(err_, "");
  }
}

TEST_F(TestToolRunTest, RunErrorsExitThree) {
  mkdir("sub");
  EXPECT_EQ(run("missing.sh"), 3);
  // A missing script surfaces as TestScript's stat error, prefixed and with exit 3.
  EXPECT_EQ(err_, "hivrel test: stat " + dir_ + "/missing.sh: No such file or directory\n");
  // An absolute path to a directory is refused as not a regular file.
  EXPECT_EQ(run(dir_ + "/sub"), 3);
  EXPECT_EQ(err_, "hivrel test: not a regular file: " + dir_ + "/sub\n");
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace hivrel
