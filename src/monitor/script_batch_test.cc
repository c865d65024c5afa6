/*
 * Tests the batch of a scripts directory (ScriptStatus) and the single run of TestScript. Each
 * batch builds fresh Settings for dir_ with a timeout and a raw pool setting, runs them through a
 * TestScriptRunner's context, and returns the resulting report page. The cases cover which names
 * run, how failures become warning records of the node, the shared deadline and the limit of 32
 * concurrent runs, the variables scripts see, the common.sh prelude used through the pool, and
 * plugins graded by exit code. They also cover the text and worst status that TestScript prints.
 */
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "monitor/script_test_fixture.h"
#include "monitor/scripts.h"
#include "report/report.h"
#include "testing/report_line.h"

namespace hivrel {
namespace {

using testing::scriptSettings;

// A script that prints one report line with `host` as its host.
std::string reporting(const std::string& host) {
  // The report line has status OK, the given host, test "t" and value "v".
  return "#!/bin/sh\nprintf 'OK\\t" + host + "\\tt\\tv\\n'\n";
}

class ScriptBatchTest : public testing::ScriptDirTest {
 protected:
  // Runs the batch of the scripts directory with a deadline of `timeout` seconds.
  Page batch(int64_t timeout = 20, std::string pool = "0") {
    settings_.reset(new Settings(scriptSettings(dir_, timeout, std::move(pool))));
    testing::TestScriptRunner runner(*settings_);
    Report report;
    ScriptStatus(report, runner.ctx());
    return report.page();
  }
  // Records arrive from concurrent runners in no fixed order, so pages are compared after sorting
  // by host, test and value.
  Page sorted(Page page) {
    std::sort(page.begin(), page.end(), [](const Line& a, const Line& b) {
      return std::tie(a.Host, a.Test, a.Value) < std::tie(b.Host, b.Test, b.Value);
    });
    return page;
  }
  // `scripts` is the scripts directory setting; the script's own directory is `dir_`.
  Result<TestOutput> test(const std::string& script, const std::string& scripts = "") {
    // An empty `scripts` means the scripts directory is dir_ itself.
    settings_.reset(new Settings(scriptSettings(scripts.empty() ? dir_ : scripts, 20)));
    testing::TestScriptRunner runner(*settings_);
    return TestScript(runner.ctx(), dir_, script);
  }

  std::unique_ptr<Settings> settings_;
};

// Only a.sh and link.sh run, both reporting host "a". The directory named sub.sh and the dangling
// link are not regular files. common.sh is skipped by name, and the hidden and backup names are
// skipped as well.
TEST_F(ScriptBatchTest, RunsOnlySelectedScripts) {
  write("a.sh", reporting("a"));
  mkdir("sub.sh");
  symlink((dir_ + "/a.sh").c_str(), (dir_ + "/link.sh").c_str());
  symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling.sh").c_str());
  for (const char* never : {"common.sh", ".hidden.sh", "b.sh~", "c.sh.bak", "d.orig", "e.swp"}) {
    write(never, reporting(never));
  }
  EXPECT_EQ(sorted(batch()), (Page{testing::L("a", 0, "t", "v"), testing::L("a", 0, "t", "v")}));
}

TEST_F(ScriptBatchTest, UnreadableDirectoryAddsNothing) {
  // A directory that cannot be opened ends the batch before any task, leaving the page empty.
  dir_ += "/missing";
  EXPECT_EQ(batch(), Page{});
}

// A script's failure becomes a status-1 record of node1, named after the script without its
// extension. A report line that is rejected becomes such a failure too, quoting the line and the
// format it wants.
TEST_F(ScriptBatchTest, FailuresBecomeWarningsOfTheNode) {
  write("ok.sh", reporting("web01"));
  write("fail.sh", "#!/bin/sh\necho 'no such disk' >&2\nexit 2\n");
  write("bad.py", "#!/usr/bin/env python3\nprint('CRIT\\ta/b\\tt\\tv')\n");
  EXPECT_EQ(
      sorted(batch()),
      (Page{testing::L("node1", 1, "bad",
                       "bad.py: bad report line CRIT a/b t v (want STATUS\\tHOST\\tTEST\\tVALUE)"),
            testing::L("node1", 1, "fail", "fail.sh: no such disk"),
            testing::L("web01", 0, "t", "v")}));
}

// Forty sleeping scripts share a deadline of 2 seconds and 32 tokens. Thirty-two start and time
// out, and the other eight never get a token before the deadline.
TEST_F(ScriptBatchTest, SharedDeadlineAndConcurrencyLimit) {
  for (int i = 0; i < 40; ++i) {
    write(std::to_string(100 + i) + ".sh", "#!/bin/sh\nsleep 30\n");
  }
  Page page = batch(2);
  ASSERT_EQ(page.size(), 40u);
  int timed_out = 0, not_started = 0;
  for (const Line& l : page) {
    EXPECT_EQ(l.Host, "node1");
    EXPECT_EQ(l.Status, 1);
    if (l.Value == l.Test + ".sh: timed out") ++timed_out;
    if (l.Value == l.Test + ".sh: not started (deadline expired)") ++not_started;
  }
  EXPECT_EQ(timed_out, 32);
  EXPECT_EQ(not_started, 8);
}

TEST_F(ScriptBatchTest, ScriptsSeeTheNodeVariablesOnly) {
  // The variable is set in the test's own environment but prints as empty, so scripts do not
  // inherit it. The other four values come from the test settings.
  setenv("HIVREL_SCRIPTS_TIMEOUT", "5", 1);
  write("env.sh",
        "#!/bin/sh\nprintf 'OK\\th\\tenv\\t[%s] %s %s %s %s\\n' \"$HIVREL_SCRIPTS_TIMEOUT\" "
        "\"$HIVREL_HOST\" \"$HIVREL_SCRIPTS\" \"$HIVREL_BIN\" \"$HIVREL_VERSION\"\n");
  Page page = batch();
  unsetenv("HIVREL_SCRIPTS_TIMEOUT");
  EXPECT_EQ(
      page,
      (Page{testing::L("h", 0, "env", "[] node1 " + dir_ + " /opt/hivrel/hivrel 1700000000")}));
}

// The shell scripts a.sh and b.sh can call greet from the prelude. c.py has no shell interpreter,
// so it runs directly.
TEST_F(ScriptBatchTest, ShellScriptsUseThePreludeThroughThePool) {
  write("common.sh", "greet() { printf 'OK\\t%s\\tgreet\\thello\\n' \"$1\"; }\n", 0644);
  write("a.sh", "#!/bin/sh\ngreet a\n");
  write("b.sh", "greet b\n", 0644);  // sourced by the pool shell: needs neither "#!" nor +x
  write("c.py", "#!/usr/bin/env python3\nprint('OK\\tc\\tpy\\tdirect')\n");
  EXPECT_EQ(sorted(batch(20, "1")),
            (Page{testing::L("a", 0, "greet", "hello"), testing::L("b", 0, "greet", "hello"),
                  testing::L("c", 0, "py", "direct")}));
}

// A prelude that exits makes the pool fail. The batch then adds one "common" failure record and
// runs a.sh directly.
TEST_F(ScriptBatchTest, PoolFailureRunsTheScriptsDirectly) {
  write("common.sh", "exit 1\n", 0644);
  write("a.sh", reporting("a"));
  EXPECT_EQ(sorted(batch(20, "1")),
            (Page{testing::L("a", 0, "t", "v"),
                  testing::L("node1", 1, "common", "common.sh: pool unavailable")}));
}

// Exit codes 0 to 2 are kept and every other code counts as 1. The value is the first output line
// before "|", trimmed, or "no output". Standard error is ignored. Hidden and backup names are
// skipped, and a plugin without execute permission fails with the exec error.
TEST_F(ScriptBatchTest, PluginsAreGradedByExitCode) {
  mkdir("nagios");
  struct Plugin {
    const char* name;
    const char* body;
  } plugins[] = {
      {"check_ok", "echo 'DISK OK - free 50% | /=50%;80;90'\necho 'second line'\n"},
      {"check_warn.sh", "echo 'LOAD WARNING - 4.1'; exit 1\n"},
      {"check_crit", "echo 'PROCS CRITICAL'; exit 2\n"},
      {"check_unknown", "echo 'UNKNOWN - no data'; exit 3\n"},
      {"check_odd", "echo odd; exit 7\n"},
      {"check_silent", "exit 0\n"},
      {"check_perf_only", "echo ' | a=1'; exit 2\n"},
      {"check_stderr", "echo 'to stderr' >&2; exit 2\n"},
  };
  for (const Plugin& p : plugins)
    write(std::string("nagios/") + p.name, std::string("#!/bin/sh\n") + p.body);
  write("nagios/.hidden", "#!/bin/sh\necho hidden\n");
  write("nagios/check_ok.bak", "#!/bin/sh\necho backup\n");
  write("nagios/check_noexec", "#!/bin/sh\necho never\n", 0644);
  // This case relies on a plugin installed at that system path.
  symlink("/usr/lib/nagios/plugins/check_dummy", (dir_ + "/nagios/check_dummy").c_str());
  EXPECT_EQ(
      sorted(batch()),
      (Page{testing::L("node1", 2, "check_crit", "PROCS CRITICAL"),
            testing::L("node1", 1, "check_dummy", "check_dummy: Could not parse arguments"),
            testing::L("node1", 1, "check_noexec",
                       "check_noexec: exec " + dir_ + "/nagios/check_noexec: Permission denied"),
            testing::L("node1", 1, "check_odd", "odd"),
            testing::L("node1", 0, "check_ok", "DISK OK - free 50%"),
            testing::L("node1", 2, "check_perf_only", "no output"),
            testing::L("node1", 0, "check_silent", "no output"),
            testing::L("node1", 2, "check_stderr", "no output"),
            testing::L("node1", 1, "check_unknown", "UNKNOWN - no data"),
            testing::L("node1", 1, "check_warn", "LOAD WARNING - 4.1")}));
}

TEST_F(ScriptBatchTest, PluginsShareTheDeadline) {
  mkdir("nagios");
  write("nagios/check_slow", "#!/bin/sh\necho 'OK - partial'\nsleep 30\n");
  // When the deadline passes, the plugin's partial output is dropped and it gets the failure line
  // a script would get.
  EXPECT_EQ(batch(1), (Page{testing::L("node1", 1, "check_slow", "check_slow: timed out")}));
}

// Each output line holds the node, the host (the node for failures), the status word, the test and
// the value or error. A failure counts as WARN, status 1. worst is the highest status, so the CRIT
// line in the second case makes it 2.
TEST_F(ScriptBatchTest, TestScriptPrintsRecordsAndTheWorstStatus) {
  struct Case {
    std::string body;
    std::string text;
    int worst;
  } cases[] = {
      {"printf 'OK\\tweb01\\tdisk\\t42%%\\n'\n", "node1\tweb01\tOK\tdisk\t42%\n", 0},
      {"printf 'OK\\ta\\tt\\tv\\nCRIT\\tb\\tt\\tv\\n'; exit 1\n",
       "node1\ta\tOK\tt\tv\nnode1\tb\tCRIT\tt\tv\n", 2},
      {"echo boom >&2; exit 4\n", "node1\tnode1\tWARN\tcheck\tcheck.sh: boom\n", 1},
      {"exit 0\n", "", 0},
  };
  for (const Case& c : cases) {
    Result<TestOutput> out = test(write("check.sh", "#!/bin/sh\n" + c.body));
    ASSERT_TRUE(out.has_value()) << c.body;
    EXPECT_EQ(out->text, c.text) << c.body;
    EXPECT_EQ(out->worst, c.worst) << c.body;
  }
}

TEST_F(ScriptBatchTest, TestScriptRefusesWhatIsNoFile) {
  Result<TestOutput> out = test(dir_ + "/missing.sh");
  ASSERT_FALSE(out.has_value());
  // The stat error carries the system's error text.
  EXPECT_EQ(out.error().message(), "stat " + dir_ + "/missing.sh: No such file or directory");
  out = test(mkdir("sub"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "not a regular file: " + dir_ + "/sub");
}

// A plugin is recognised by comparing the script's directory with the plugins folder by device and
// inode. So a scripts setting spelt through a link or as a relative path still selects it.
TEST_F(ScriptBatchTest, TestScriptRunsAPluginAsThePlugin) {
  mkdir("nagios");
  std::string plugin = write("nagios/check_x", "#!/bin/sh\necho 'X CRITICAL|x=1'\nexit 2\n");
  symlink(dir_.c_str(), (dir_ + "/link").c_str());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // One "/.." is added per component of the working directory, then the absolute dir_. For
  // example, the working directory "/home/x" gives "./../.." followed by dir_.
  std::string relative = ".";  // up from the working directory to the root, then down
  for (const char* c = cwd; *c != '\0'; ++c) {
    if (*c == '/' && c[1] != '\0') relative += "/..";
  }
  relative += dir_;
  // However the scripts directory setting spells it, its plugin folder is the same one.
  for (const std::string& scripts : {dir_, dir_ + "/link", relative}) {
    Result<TestOutput> out = test(plugin, scripts);
    ASSERT_TRUE(out.has_value()) << scripts;
    // The performance data after "|" is dropped, and exit code 2 reads as CRIT.
    EXPECT_EQ(out->text, "node1\tnode1\tCRIT\tcheck_x\tX CRITICAL\n") << scripts;
    EXPECT_EQ(out->worst, 2) << scripts;
  }
}

}  // namespace
}  // namespace hivrel
