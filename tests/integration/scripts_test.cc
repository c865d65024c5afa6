// `hivrel test <script>` against a scripts directory as an operator keeps one: shell scripts
// with and without "#!" that share functions from common.sh, a Python check, a failing check,
// a plugin; the exact output lines and exit statuses of the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace hivrel {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Path of the binary under test, taken from the HIVREL_BINARY macro.
const std::string kBin = HIVREL_BINARY;

// Every expected line starts with this name as the reporter, and as the host when a script names
// none. The buffer leaves a zero byte even if gethostname truncates, and the cut drops the domain,
// so "web01.lan" becomes "web01".
std::string shortHostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  std::string name = buf;
  return name.substr(0, name.find('.'));
}

class ScriptToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0644 leaves the prelude unexecutable; disk.sh and plain.sh call report, which only common.sh
    // defines, so their expected lines depend on it being shared with them.
    write("common.sh",
          "# shared by every shell check\n"
          "report() { printf '%s\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$3\" \"$4\"; }\n",
          0644);
    write("disk.sh", "#!/bin/sh\nreport OK \"$HIVREL_HOST\" disk '42% used'\n");
    write("plain.sh", "report WARN switch1 '' 'fan 2 slow'\n");  // no "#!": the shell runs it
    // It prints the status in lower case, and the expected record shows CRIT with exit status 2,
    // not the script's own exit 1.
    write("load.py",
          "#!/usr/bin/env python3\n"
          "import os\n"
          "print('\\t'.join(['crit', 'web01', 'load', 'load 9.5 (scripts in ' +\n"
          "                  os.path.basename(os.environ['HIVREL_SCRIPTS']) + ')']))\n"
          "print('OK\\tweb02\\tload\\tload 0.3')\n"
          "raise SystemExit(1)\n");
    // Its stderr becomes a WARN record prefixed with the script name, and exit code 4 still gives
    // exit status 1.
    write("broken.sh", "#!/bin/sh\necho 'cannot read /proc/mdstat' >&2\nexit 4\n");
    // An interpreter argument keeps it out of the pool: a direct run keeps early output.
    write("slow.sh", "#!/bin/sh -e\nprintf 'OK\\th\\tslow\\tearly\\n'\nsleep 30\n");
    ::mkdir((dir_ + "/nagios").c_str(), 0755);
    // Run without arguments, check_dummy complains, and that complaint becomes the WARN record
    // expected below.
    symlink("/usr/lib/nagios/plugins/check_dummy", (dir_ + "/nagios/check_dummy").c_str());
  }
  // The stream is a temporary, so the file is flushed and closed before chmod runs; the default
  // 0755 makes scripts executable.
  void write(const std::string& name, const std::string& content, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
  }
  ProcessResult test(const std::string& arg, std::map<std::string, std::string> env = {}) {
    // Relative script names resolve against this directory.
    env["HIVREL_SCRIPTS"] = dir_;
    return RunProcess({kBin, "test", arg}, env);
  }

  testing::TempDir tmp_{"hivrel-scripts-it"};
  // Declared after tmp_, so tmp_ exists when this initializer runs.
  const std::string dir_ = tmp_.path();
  std::string me_ = shortHostname();
};

TEST_F(ScriptToolTest, PrintsEachRecordAndExitsByTheWorstStatus) {
  // load.py prints the basename of HIVREL_SCRIPTS, which is this last path component.
  std::string base = dir_.substr(dir_.rfind('/') + 1);
  struct Case {
    std::string arg;
    int exit;
    std::string out;
  } cases[] = {
      {"disk.sh", 0, me_ + "\t" + me_ + "\tOK\tdisk\t42% used\n"},
      {dir_ + "/plain.sh", 1, me_ + "\tswitch1\tWARN\tplain\tfan 2 slow\n"},
      {"load.py", 2,
       me_ + "\tweb01\tCRIT\tload\tload 9.5 (scripts in " + base + ")\n" + me_ +
           "\tweb02\tOK\tload\tload 0.3\n"},
      {"broken.sh", 1, me_ + "\t" + me_ + "\tWARN\tbroken\tbroken.sh: cannot read /proc/mdstat\n"},
      {dir_ + "/nagios/check_dummy", 1,
       me_ + "\t" + me_ + "\tWARN\tcheck_dummy\tcheck_dummy: Could not parse arguments\n"},
  };
  // The exit status follows the worst record: OK gives 0, WARN gives 1, CRIT gives 2. Stderr stays
  // empty because failures become records.
  for (const Case& c : cases) {
    ProcessResult r = test(c.arg);
    EXPECT_EQ(r.exit_status, c.exit) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
  }
}

// An operator's relative scripts directory names the same plugin folder as the daemon finds.
TEST_F(ScriptToolTest, PluginUnderARelativeScriptsDirectory) {
  write("nagios/check_x", "#!/bin/sh\necho 'X WARNING - 7 left|left=7'\nexit 1\n");
  std::string parent = dir_.substr(0, dir_.rfind('/'));
  std::string base = dir_.substr(dir_.rfind('/') + 1);
  // Inside sh -c, $0 is the binary, $1 is the directory to enter and $2 is the script path
  // relative to it.
  ProcessResult r = RunProcess(
      {"sh", "-c", "cd \"$1\" && exec \"$0\" test \"$2\"", kBin, parent, base + "/nagios/check_x"},
      {{"HIVREL_SCRIPTS", base}});
  EXPECT_EQ(r.exit_status, 1);
  // Plugin performance data after '|' is dropped from the value.
  EXPECT_EQ(r.out, me_ + "\t" + me_ + "\tWARN\tcheck_x\tX WARNING - 7 left\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ScriptToolTest, TimeOutKeepsWhatCameBefore) {
  // A one-second limit against the script's 30-second sleep forces the timeout.
  ProcessResult r = test("slow.sh", {{"HIVREL_SCRIPTS_TIMEOUT", "1"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, me_ + "\th\tOK\tslow\tearly\n" + me_ + "\t" + me_ +
                       "\tWARN\tslow\tslow.sh: timed out\n");
}

TEST_F(ScriptToolTest, HarnessFailuresExitThree) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: hivrel test <script>\n"},
      {{"common.sh"}, "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{dir_ + "/common.sh"},
       "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{"nope.sh"}, "hivrel test: stat " + dir_ + "/nope.sh: No such file or directory\n"},
      {{dir_ + "/nagios"}, "hivrel test: not a regular file: " + dir_ + "/nagios\n"},
  };
  for (Case& c : cases) {
    // Each case's arguments follow the binary and the test subcommand.
    c.args.insert(c.args.begin(), {kBin, "test"});
    ProcessResult r = RunProcess(c.args, {{"HIVREL_SCRIPTS", dir_}});
    // Harness failures use status 3, above any check status, and write nothing to stdout.
    EXPECT_EQ(r.exit_status, 3) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace hivrel
