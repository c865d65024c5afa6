/*
 * Tests how a shell's output is read up to a numbered marker, and how scripts run through pooled
 * shells. The first two tests fill a pipe with fixed bytes, then check what readUntilMarker
 * returns and what it leaves pending in the stream for the next read. The rest use the PoolTest
 * fixture: it writes scripts into a scripts directory next to a common.sh prelude, then runs them
 * as a batch or one at a time on a shell taken from the pool. A shell taken with Acquire is handed
 * back with Release under the fixture's key.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "monitor/pool_shell.h"
#include "monitor/pool_test_fixture.h"
#include "testing/fake_clock.h"
#include "testing/text.h"

namespace hivrel::testing {
namespace {

// A pipe holding `input`; the writing end is closed when `close` says so.
struct FedPipe {
  UniqueFd read;
  UniqueFd write;
  // All of the input is written before anything reads it, so it must fit in the pipe's buffer or
  // the write blocks.
  FedPipe(const std::string& input, bool close) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the writing end closed, the reader sees end of file after the input. Left open, a read
    // waits for more bytes, and only the deadline ends that wait.
    if (close) write.reset();
  }
};

TEST(ReadUntilMarkerTest, Cases) {
  struct Case {
    std::string input;
    size_t limit;
    bool ends;  // the writer closes after the input
    std::string bytes;
    int number;
    bool found;
    std::string left;  // pending for the next read
  };
  // For example, "a\nb\n__M_3__\nnext" yields the bytes "a\nb\n" and the number 3, and "next"
  // stays pending. A marker without a valid number is still found, with number -1. With limit 8,
  // only "abcdef\ng" is kept, though reading goes on to the marker.
  const Case cases[] = {
      {"a\nb\n__M_3__\nnext", 100, false, "a\nb\n", 3, true, "next"},
      {"__M_0__\r\n", 100, false, "", 0, true, ""},
      {"__M_x__\n", 100, false, "", -1, true, ""},
      {"__M_\n", 100, false, "", -1, true, ""},
      {"__M_-7__\n", 100, false, "", -1, true, ""},
      {"abcdef\nghi\n__M_7__\n", 8, false, "abcdef\ng", 7, true, ""},
      // The stream's last output without line feed, then the marker on the same line.
      {"oops__M_2__\n", 100, false, "oops", 2, true, ""},
      {"a\nno marker", 100, true, "a\nno marker", -1, false, ""},
      {"", 100, true, "", -1, false, ""},
  };
  for (const Case& c : cases) {
    FedPipe pipe(c.input, c.ends);
    ShellStream stream{.fd = pipe.read.get(), .pending = {}, .eof = false};
    SystemClock clock;
    MarkerRead r =
        readUntilMarker(stream, "__M_", c.limit, Deadline::In(clock, std::chrono::seconds(10)));
    EXPECT_EQ(r.bytes, c.bytes) << c.input;
    EXPECT_EQ(r.number, c.number) << c.input;
    EXPECT_EQ(r.found, c.found) << c.input;
    // No case may expire: each one ends at a marker or at end of file, well inside the 10 seconds.
    EXPECT_FALSE(r.expired) << c.input;
    EXPECT_EQ(stream.pending, c.left) << c.input;
  }
}

TEST(ReadUntilMarkerTest, MarkerSplitAcrossReadsAndExpiry) {
  testing::FakeClock clock;
  FedPipe pipe("out\n__M", false);
  ShellStream stream{.fd = pipe.read.get(), .pending = {}, .eof = false};
  // A deadline equal to the clock's current time has already passed. The bytes read so far must
  // stay in the stream, because the next call still returns "out\n".
  MarkerRead waiting = readUntilMarker(stream, "__M_", 100, Deadline{&clock, clock.Now()});
  EXPECT_TRUE(waiting.expired);
  EXPECT_FALSE(waiting.found);

  // This completes the split marker "__M" into "__M_5__".
  ASSERT_EQ(::write(pipe.write.get(), "_5__\n", 5), 5);
  MarkerRead r =
      readUntilMarker(stream, "__M_", 100, Deadline::In(clock, std::chrono::seconds(10)));
  EXPECT_EQ(r.bytes, "out\n");
  EXPECT_EQ(r.number, 5);
  EXPECT_FALSE(r.expired);
}

class PooledRunTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // The prelude defines say, which prints an OK record with host, test and value separated by
    // tabs.
    script("common.sh", "say() { printf 'OK\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$3\"; }\n", 0644);
  }
};

TEST_F(PooledRunTest, RecordsOfOnePooledScript) {
  struct Case {
    std::string body;
    std::vector<ScriptLine> lines;
  };
  // Failure records carry the script's name without ".sh".
  const std::string fail_test = "check";
  // A bare nonzero exit reports its status. Standard error text, with or without a line feed,
  // replaces that status. A script that reported a record and then exits 3 keeps only its record.
  // An unterminated record line yields nothing.
  const Case cases[] = {
      {"say web01 disk 42%\n", {reportLine("web01", "disk", "42%")}},
      {"say web01 dir \"$HIVREL_SCRIPTS\"\n", {reportLine("web01", "dir", scripts_)}},
      {"exit 3\n", {ScriptLine::Failure(fail_test, "check.sh: exit status 3")}},
      {"echo oops >&2; exit 3\n", {ScriptLine::Failure(fail_test, "check.sh: oops")}},
      {"printf 'no line feed' >&2; exit 3\n",
       {ScriptLine::Failure(fail_test, "check.sh: no line feed")}},
      {"say web01 disk 42%; exit 3\n", {reportLine("web01", "disk", "42%")}},
      {"printf 'OK\\tweb01\\tdisk\\t42%%'\n", {}},
      // The script's standard input is empty, as for a direct run.
      {"read line || say web01 stdin closed\n", {reportLine("web01", "stdin", "closed")}},
  };
  for (const Case& c : cases) {
    script("check.sh", c.body);
    EXPECT_EQ(batch({"check.sh"}, 1, later()), c.lines) << c.body;
  }
}

// In a subshell, $$ is still the pool shell's pid, so b's value equals a's pid plus " unset". That
// shows both ran in one shell, and that a's variable did not reach b.
TEST_F(PooledRunTest, ExitEndsOnlyTheSubshellAndNothingLeaks) {
  script("a.sh", "LEAK=1; say web01 a $$; exit 0\n");
  script("b.sh", "say web01 b \"$$ ${LEAK:-unset}\"\n");
  std::vector<ScriptLine> lines = batch({"a.sh", "b.sh"}, 1, later());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].value, lines[0].value + " unset");
}

TEST_F(PooledRunTest, RenamedNodeRetiresShellsThatCarryTheOldName) {
  script("check.sh", "say web01 name \"$HIVREL_HOST\"\n");
  EXPECT_EQ(batch({"check.sh"}, 1, later()),
            std::vector<ScriptLine>{reportLine("web01", "name", "node1")});
  // The next batch reports node2, so the shell started under node1 was not reused.
  settings_->SetMyID("node2");
  EXPECT_EQ(batch({"check.sh"}, 1, later()),
            std::vector<ScriptLine>{reportLine("web01", "name", "node2")});
}

TEST_F(PooledRunTest, ReuseLimitRetiresTheShell) {
  // With a reuse limit of 2, a.sh and b.sh share a pid and c.sh gets a new shell.
  configure(std::nullopt, 2);
  for (const char* name : {"a.sh", "b.sh", "c.sh"}) script(name, "say web01 pid $$\n");
  std::vector<ScriptLine> lines = batch({"a.sh", "b.sh", "c.sh"}, 1, later());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].value, lines[1].value);
  EXPECT_NE(lines[1].value, lines[2].value);
}

TEST_F(PooledRunTest, ScriptPastTheDeadlineKillsItsShell) {
  std::string pid_file = dir_ + "/shell.pid";
  // The shell's pid is kept so the test can check afterwards that the killed shell was waited for.
  script("a.sh", "echo $$ > '" + pid_file + "'; say web01 a before; sleep 30\n");
  script("b.sh", "say web01 b never\n");
  script("c.sh", "say web01 c never\n");
  ShellBatchResult result;
  std::vector<ScriptLine> lines =
      batch({"a.sh", "b.sh", "c.sh"}, 1, in(std::chrono::milliseconds(500)), &result);
  EXPECT_EQ(lines, (std::vector<ScriptLine>{
                       ScriptLine::Failure("a", "a.sh: timed out"),
                       ScriptLine::Failure("b", "b.sh: not started (deadline expired)"),
                       ScriptLine::Failure("c", "c.sh: not started (deadline expired)"),
                   }));
  // A timeout is no pool failure, and all three scripts count as finished, so none would be run
  // again directly.
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.finished.size(), 3u);
  EXPECT_TRUE(reaped(std::stoi(testing::ReadFile(pid_file))));
}

TEST_F(PooledRunTest, OutputBeyondTheCapturesIsReadAndDropped) {
  // Each stream gets 100000 bytes, more than the captures keep.
  script("loud.sh",
         "head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2\n");
  ShellHandle shell = pool().Acquire(1, key(), *ctx_);
  ASSERT_TRUE(shell);
  RunOutcome run = runPoolTask(later(), *ctx_, *shell, scripts_ + "/loud.sh");
  EXPECT_FALSE(run.error.has_value());
  EXPECT_EQ(run.out, std::string(kStdoutCapture, 'o'));
  EXPECT_EQ(run.err, std::string(kStderrCapture, 'e'));

  script("quiet.sh", "echo done\n");
  // The second run on the same shell sees only its own output, so the excess bytes from the first
  // run were read and dropped, not left behind.
  run = runPoolTask(later(), *ctx_, *shell, scripts_ + "/quiet.sh");
  EXPECT_EQ(run.out, "done\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(shell->uses, 2);
  pool().Release(std::move(shell), 200, key());
}

TEST_F(PooledRunTest, ShellThatDiedIsBrokenAndItsScriptFails) {
  ShellHandle shell = pool().Acquire(1, key(), *ctx_);
  ASSERT_TRUE(shell);
  // Killing the process group leaves a dead shell, so the run must fail and mark the shell broken.
  shell->proc.KillGroup();
  script("check.sh", "say web01 a b\n");
  RunOutcome run = runPoolTask(later(), *ctx_, *shell, scripts_ + "/check.sh");
  EXPECT_TRUE(run.error.has_value());
  EXPECT_TRUE(shell->broken);
  pool().Release(std::move(shell), 200, key());
}

}  // namespace
}  // namespace hivrel::testing
