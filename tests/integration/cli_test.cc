// Drives the real binary from outside, as a user and a script would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/text.h"

namespace hivrel {
namespace {

using testing::ProcessResult;
using testing::RunningProcess;
using testing::RunProcess;

const std::string kBin = HIVREL_BINARY;

// The status word is printed in upper case whatever case it was given in ("Warn" becomes WARN),
// the fields are joined by tabs, and a -minimal flag placed before the command leaves the line
// unchanged.
TEST(CliTest, StatusToolPrintsOneLine) {
  ProcessResult r = RunProcess({kBin, "status", "web01", "Warn", "disk", "75% used"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "WARN\tweb01\tdisk\t75% used\n");
  EXPECT_EQ(r.err, "");

  r = RunProcess({kBin, "-minimal", "status", "web01", "ok", "t", "c"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "OK\tweb01\tt\tc\n");
}

TEST(CliTest, StatusToolRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"web01", "ok", "t"}, "usage: hivrel status <host> ok|warn|crit <test> <comment>\n"},
      {{"a/b", "ok", "t", "c"},
       "hivrel status: bad host name \"a/b\" (1-200 chars, no /\\t\\n\\r)\n"},
      {{"web01", "bad", "t", "c"},
       "hivrel status: unknown status \"bad\" (want ok, warn or crit)\n"},
      {{"web01", "ok", "", "c"}, "hivrel status: empty test name\n"},
      {{"web01", "ok", "t", ""}, "hivrel status: empty comment\n"},
  };
  // Each case is prefixed with the binary and "status". Every refusal exits 1, prints nothing on
  // stdout and prints exactly its message on stderr.
  for (Case& c : cases) {
    c.args.insert(c.args.begin(), {kBin, "status"});
    ProcessResult r = RunProcess(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Naming the shared prelude and giving no script both exit 3, which sets them apart from the
// status tool's exit 1.
TEST(CliTest, TestToolRefusesThePrelude) {
  ProcessResult r = RunProcess({kBin, "test", "common.sh"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "hivrel test: common.sh is the shared prelude, not a runnable script\n");
  r = RunProcess({kBin, "test"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "usage: hivrel test <script>\n");
}

TEST(CliTest, HelpPrintsUsage) {
  std::string golden = testing::ReadFile(HIVREL_USAGE_GOLDEN);
  ASSERT_FALSE(golden.empty());
  // The golden text begins "Usage of hivrel". That prefix is cut off and rebuilt with the real
  // path, so for a binary at /b/hivrel the first line reads "Usage of /b/hivrel".
  std::string expected = "Usage of " + kBin + golden.substr(std::string("Usage of hivrel").size());
  size_t at = 0;
  // Each example line "\n  hivrel " has its six letters starting at at+3 (after the newline and
  // two spaces) swapped for kBin. The search then resumes past the inserted path, so the same line
  // is not matched again.
  while ((at = expected.find("\n  hivrel ", at)) != std::string::npos) {
    expected.replace(at + 3, 6, kBin);
    at += 3 + kBin.size();
  }
  // Help goes to stderr, not stdout, and exits 0 for all three spellings.
  for (const char* flag : {"-h", "-help", "--help"}) {
    ProcessResult r = RunProcess({kBin, flag});
    EXPECT_EQ(r.exit_status, 0) << flag;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
  }
}

TEST(CliTest, FlagErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-test_hosts", "x"}, "invalid value \"x\" for flag -test_hosts: parse error\n"},
      {{"-get"}, "flag needs an argument: -get\n"},
  };
  // Each flag error exits 2, and the usage header follows its error line directly, with nothing
  // between them.
  for (Case& c : cases) {
    c.args.insert(c.args.begin(), kBin);
    ProcessResult r = RunProcess(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.line;
    EXPECT_TRUE(r.err.starts_with(c.line + "Usage of " + kBin + ":\n")) << r.err.substr(0, 200);
  }
}

// A private network namespace (only a loopback, no addresses of this machine) when the test
// may make one, so the daemon's ports and its view of the network are the test's own.
bool privateNetworkAvailable() {
  // The static keeps the result for the whole test process, so the unshare probe runs only on the
  // first call. The probe needs root and a working "unshare -n".
  static const bool ok = geteuid() == 0 && RunProcess({"unshare", "-n", "true"}).exit_status == 0;
  return ok;
}

// A word that is neither a flag nor a command is refused before anything starts: a node
// started by a typo would join the network. `timeout` ends such a node, should one start.
TEST(CliTest, StrayWordsRefusedAndVersionPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string stray;  // empty: the version line is printed
  } cases[] = {
      {{"version"}, "version"},        {{"statsu", "web01", "ok", "t", "c"}, "statsu"},
      {{"-minimal", "run"}, "run"},    {{"--", "Status"}, "Status"},
      {{"-version", "x"}, "x"},        {{"-version"}, ""},
      {{"--version", "-minimal"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.stray);
    // A node that does start is ended by timeout after 20 s. timeout then exits 124, which matches
    // neither expected status, so the case fails instead of hanging.
    std::vector<std::string> argv = {"timeout", "20"};
    if (privateNetworkAvailable()) argv.insert(argv.end(), {"unshare", "-n"});
    argv.push_back(kBin);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    if (c.stray.empty()) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_TRUE(r.out.starts_with("hivrel version  ")) << r.out;
      // 16 is the length of "hivrel version  " with its two spaces. The rest must be digits and
      // then one final newline. For "42\n", size is 3 and the first non-digit is at 2, which
      // equals size-1.
      std::string version = r.out.substr(16);
      EXPECT_TRUE(version.size() > 1 && version.back() == '\n' &&
                  version.find_first_not_of("0123456789") == version.size() - 1)
          << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.out, "");
      // The stray word is named on its own line, and the usage header comes right after it.
      EXPECT_TRUE(r.err.starts_with("command provided but not defined: " + c.stray + "\nUsage of " +
                                    kBin + ":\n"))
          << r.err.substr(0, 200);
    }
  }
}

TEST(CliTest, DaemonStartsAndKeepsRunning) {
  if (!privateNetworkAvailable()) GTEST_SKIP() << "needs root and unshare -n";
  RunningProcess node({"unshare", "-n", kBin}, {{"HIVREL_SEEDER", ""}});
  // The node is given up to 10000 to print its identity line; a silent start fails here with its
  // stderr shown.
  ASSERT_TRUE(node.WaitForLine("I am known as:", 10000)) << node.err();
  // Still running after start-up.
  EXPECT_FALSE(node.WaitForLine("never printed", 300));
  EXPECT_EQ(kill(node.pid(), 0), 0);
  EXPECT_EQ(node.Signal(SIGTERM), -SIGTERM);
  const std::string& log = node.err();
  ASSERT_TRUE(log.starts_with("hivrel version  ")) << log;
  // The version is the rest of the first log line after the 16-character prefix; it must be
  // non-empty and all digits.
  std::string version = log.substr(16, log.find('\n') - 16);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789"), std::string::npos) << version;
  // The seeder line and the identity line must be adjacent, with nothing logged between them.
  EXPECT_NE(log.find("running as the seeder of a fleet of one\nI am known as:  "),
            std::string::npos)
      << log;
}

TEST(CliTest, DebugTracesTheMainRoutine) {
  // The trace lines begin with an ANSI red escape, an IN or OUT marker and the qualified function
  // name. The second run shows that a value with a trailing space turns tracing off completely,
  // leaving stderr empty.
  ProcessResult r = RunProcess({kBin, "status", "a", "ok", "t", "c"}, {{"DEBUG", "qvt417"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.err.find("\x1b[31m IN  : hivrel::Hostname        "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n\x1b[31m IN  : hivrel::{anonymous}::runMain        "), std::string::npos);
  EXPECT_NE(r.err.find("\n\x1b[31mOUT  : hivrel::{anonymous}::runMain        "), std::string::npos);
  r = RunProcess({kBin, "status", "a", "ok", "t", "c"}, {{"DEBUG", "qvt417 "}});
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, BadKeyFileRefusesToStart) {
  testing::TempDir tmp("hivrel-cli");
  const std::string& dir = tmp.path();
  // The last character is an upper-case F, so the key has 64 hex characters but is not all lower
  // case. The check at the end makes sure no part of the key is echoed in the error.
  std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeF";
  std::ofstream(dir + "/network.key") << secret << "\n";
  ProcessResult r = RunProcess({kBin}, {{"HIVREL_NETWORK_KEY_FILE", dir + "/network.key"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("Refusing to start: network key file " + dir +
                       "/network.key does not hold a 64-character lowercase hexadecimal key\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(secret.substr(0, 20)), std::string::npos);

  // A binary key file that cannot be read refuses to start with the same exit 2.
  r = RunProcess({kBin}, {{"HIVREL_BIN_KEY_FILE", dir + "/absent"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("Refusing to start: cannot read binary key file " + dir + "/absent"),
            std::string::npos);
}

// A client whose host name cannot serve as an identity, with no seeder answering, gives up.
TEST(CliTest, NoUsableIdentityExitsTwo) {
  // The host name is changed only inside a private UTS namespace, so the machine's own host name
  // is never touched.
  if (geteuid() != 0 || RunProcess({"unshare", "-u", "true"}).exit_status != 0) {
    GTEST_SKIP() << "needs root and unshare -u for a private host name";
  }
  // "$0" receives kBin. exec replaces the shell with the binary, so the exit status checked is the
  // binary's own. A seeder wait of 0 makes the program give up without waiting.
  ProcessResult r = RunProcess({"unshare", "-u", "sh", "-c", "hostname 1234 && exec \"$0\"", kBin},
                               {{"HIVREL_SEEDER", "seed01"}, {"HIVREL_SEEDER_WAIT", "0"}});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find("No stable identity: no usable local hostname and the seeder is "
                       "unreachable; exiting\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace hivrel
