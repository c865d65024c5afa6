/*
 * Checks report-line parsing, host resolution, the unresolved-address log, script names, message
 * tails and the folding of a run into queue lines. The fixture's runner uses a fake clock and a
 * lookup that reads names_ and counts its calls in lookups_, so a test can set reverse names and
 * see how often lookup ran. parse queues one script's output, drains it into a vector and hands
 * back the count. LogCapture collects the logged lines.
 */
#include <gtest/gtest.h>

#include <map>

#include "monitor/script_test_fixture.h"
#include "monitor/scripts.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

using testing::drain;
using testing::scriptSettings;

// Must match the hint in script_lines.cc byte for byte, since the expected failure texts are built
// from it.
const std::string kHint = " (want STATUS\\tHOST\\tTEST\\tVALUE)";

ScriptLine report(uint8_t status, std::string host, std::string test, std::string value) {
  return ScriptLine{.status = status, .host = host, .test = test, .value = value, .err = {}};
}

class ScriptLinesTest : public ::testing::Test {
 protected:
  std::vector<ScriptLine> parse(std::string_view name, std::string_view out, int* counted) {
    // There is room for the 100-line test, so queue capacity plays no part in these results.
    LineQueue queue(1000);
    *counted = parseScriptLines(ctx_, name, out, queue);
    return drain(queue);
  }

  Settings settings_ = scriptSettings("/srv/checks");
  std::map<std::string, std::string> names_;
  int lookups_ = 0;
  testing::FakeClock clock_;
  testing::TestScriptRunner runner_{settings_,
                                    [this](const std::string& ip) {
                                      ++lookups_;
                                      auto it = names_.find(ip);
                                      // An unknown address gets an empty name, as if it had no
                                      // reverse entry.
                                      return it == names_.end() ? std::string() : it->second;
                                    },
                                    &clock_};
  const ScriptContext& ctx_ = runner_.ctx();
};

TEST_F(ScriptLinesTest, ParsesLines) {
  struct Case {
    const char* name;
    std::string out;
    int counted;
    std::vector<ScriptLine> lines;
  } cases[] = {
      {"disk.sh", "ok\thost1\tdisk\t42%", 0, {}},
      {"disk.sh", "ok\thost1\tdisk\t42%\n", 1, {report(0, "host1", "disk", "42%")}},
      {"disk.sh", "OK\ta\tt\tv\nCRIT\tb\tt\tv", 1, {report(0, "a", "t", "v")}},
      {"check_fans.sh",
       "WARN\tsw1\t\tfan failed\n",
       1,
       {report(1, "sw1", "check_fans", "fan failed")}},
      {"probe", " crit \t h 1 \t t \t v1\tv2 \r\n", 1, {report(2, "h 1", "t", " v1\tv2 \r")}},
      {"check.sh",
       "CRIT\ta/b\tt\tv\n",
       1,
       {ScriptLine::Failure("check", "check.sh: bad report line CRIT a/b t v" + kHint)}},
      {"check.sh",
       "OK\thost1\n",
       1,
       {ScriptLine::Failure("check", "check.sh: bad report line OK host1" + kHint)}},
      {"check.sh",
       "BAD\th\tt\tv\nOK\th\tt\t \t\n",
       2,
       {ScriptLine::Failure("check", "check.sh: bad report line BAD h t v" + kHint),
        ScriptLine::Failure("check", "check.sh: bad report line OK h t" + kHint)}},
      {"check.sh", "no tab here\n\n\n", 0, {}},
      {"check.sh",
       "OK\t" + std::string(200, 'h') + "\tt\tv\n",
       1,
       {report(0, std::string(200, 'h'), "t", "v")}},
      {"check.sh",
       "OK\t" + std::string(201, 'h') + "\tt\tv\n",
       1,
       {ScriptLine::Failure(
           "check", "check.sh: bad report line OK " + std::string(201, 'h') + " t v" + kHint)}},
      {"check.sh",
       "CRIT\ta/b\tt\tv\xff rest\n",
       1,
       {ScriptLine::Failure("check", "check.sh: bad report line CRIT a/b t v" + kHint)}},
  };
  // Among the cases, an unterminated last line is dropped, so "OK…\nCRIT…" counts one. The value
  // keeps its tabs and '\r', unlike the trimmed test name. A 200-byte host passes and a 201-byte
  // one fails. A blank value or an unknown status is quoted, and lines with no tab count nothing.
  for (const Case& c : cases) {
    int counted = -1;
    EXPECT_EQ(parse(c.name, c.out, &counted), c.lines) << c.out;
    EXPECT_EQ(counted, c.counted) << c.out;
  }
}

TEST_F(ScriptLinesTest, ProcessesAtMostAHundredCountedLines) {
  std::string out;
  // Each pair is an untabbed line, skipped uncounted, and a good line. Of the 101 good lines the
  // last one, h100, is past the limit, so the final report is h99.
  for (int i = 0; i < 101; ++i) out += "text without tabs\nOK\th" + std::to_string(i) + "\tt\tv\n";
  int counted = 0;
  std::vector<ScriptLine> lines = parse("many.sh", out, &counted);
  EXPECT_EQ(counted, 100);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.back().host, "h99");
}

TEST_F(ScriptLinesTest, QuotesABadLineUpTo512BytesOfWholeRunes) {
  std::string runes;
  for (int i = 0; i < 300; ++i) runes += "\xC3\xA9";  // é
  int counted = 0;
  // The 600-byte value is far over the quote limit, and the '/' in the host makes the line bad so
  // that it gets quoted.
  std::vector<ScriptLine> lines = parse("check.sh", "CRIT\ta/b\tt\t" + runes + "\n", &counted);
  ASSERT_EQ(lines.size(), 1u);
  // "CRIT a/b t " is 11 bytes; 250 two-byte runes fill 511, the next one would cross 512.
  EXPECT_EQ(lines[0].err, "check.sh: bad report line CRIT a/b t " + runes.substr(0, 500) + kHint);
}

TEST_F(ScriptLinesTest, ForeignAddressesTakeTheirReverseName) {
  names_ = {{"192.0.2.5", "printer1"},
            {"fe80::1%eth0", "router1"},
            {"192.0.2.7", "192.0.2.7"},
            {"192.0.2.8", "bad/name"}};
  struct Case {
    const char* host;
    const char* want;
    int lookups;
  } cases[] = {
      {"192.0.2.5", "printer1", 1},  {"fe80::1%eth0", "router1", 1},
      {"192.0.2.7", "192.0.2.7", 1},  // the lookup gave back the address: no name
      {"192.0.2.8", "192.0.2.8", 1}, {"switch1", "switch1", 0},
      {"1.2.3", "1.2.3", 0},
  };
  testing::LogCapture log;
  // "switch1" and "1.2.3" are not IP literals, so no lookup runs for them.
  for (const Case& c : cases) {
    lookups_ = 0;
    EXPECT_EQ(resolveForeignHost(ctx_, c.host), c.want);
    EXPECT_EQ(lookups_, c.lookups) << c.host;
  }
  int counted = 0;
  EXPECT_EQ(parse("p.sh", "OK\t192.0.2.5\tping\tup\nOK\t192.0.2.7\tping\tup\n", &counted),
            (std::vector<ScriptLine>{report(0, "printer1", "ping", "up"),
                                     report(0, "192.0.2.7", "ping", "up")}));
  // msgLine puts a space between its parts, hence the doubled space before each address.
  EXPECT_EQ(log.Finish(),
            "script foreign host kept as IP (no PTR for  192.0.2.7 )\n"
            "script foreign host kept as IP (no PTR for  192.0.2.8 )\n");
}

TEST(UnresolvedLogTest, LogsAnAddressAtMostHourly) {
  UnresolvedLog log;
  EXPECT_TRUE(log.Due("198.51.100.1", 10'000));
  // The address was stamped at 10000. 3599 s later it is not due, though another address is, and
  // at 3600 s the first is due again.
  EXPECT_FALSE(log.Due("198.51.100.1", 10'000 + 3599));
  EXPECT_TRUE(log.Due("198.51.100.2", 10'000 + 3599));
  EXPECT_TRUE(log.Due("198.51.100.1", 10'000 + 3600));
}

TEST(UnresolvedLogTest, ForgetsEverythingOnceFull) {
  UnresolvedLog log;
  EXPECT_TRUE(log.Due("198.51.100.9", 0));
  // Enough other addresses that the log fills and is emptied at least once.
  for (int i = 0; i < 300; ++i) log.Due("203.0.113." + std::to_string(i), 0);
  EXPECT_TRUE(log.Due("198.51.100.9", 1));
}

TEST_F(ScriptLinesTest, UnresolvedAddressIsLoggedHourlyByTheRunnersClockAndLog) {
  testing::LogCapture log;
  // The first call logs and 3599 s later the same runner stays quiet. The other runner logs from
  // its own empty table, and at 3600 s the first logs again, giving three lines.
  resolveForeignHost(ctx_, "198.51.100.3");
  clock_.Advance(std::chrono::seconds(3599));
  resolveForeignHost(ctx_, "198.51.100.3");
  // Another runner keeps its own log.
  testing::TestScriptRunner other(settings_, nullptr, &clock_);
  resolveForeignHost(other.ctx(), "198.51.100.3");
  clock_.Advance(std::chrono::seconds(1));
  resolveForeignHost(ctx_, "198.51.100.3");
  const std::string line = "script foreign host kept as IP (no PTR for  198.51.100.3 )\n";
  EXPECT_EQ(log.Finish(), line + line + line);
}

TEST(ScriptNamesTest, BaseNamesDropOneKnownExtension) {
  struct Case {
    const char* name;
    const char* base;
  } cases[] = {
      {"disk.sh", "disk"}, {"a.bash", "a"},
      {"a.zsh", "a"},      {"check.py", "check"},
      {"c.pl", "c"},       {"c.rb", "c"},
      {"c.bat", "c"},      {"c.cmd", "c"},
      {"c.ps1", "c"},      {"check.exe", "check.exe"},
      {"x.py.sh", "x.py"}, {"x.SH", "x.SH"},
      {"noext", "noext"},
  };
  // One known extension is removed, matched case-sensitively; unknown ones such as ".exe" stay.
  for (const Case& c : cases) EXPECT_EQ(scriptBase(c.name), c.base) << c.name;
}

TEST(ScriptNamesTest, BackupNames) {
  for (const char* name : {"disk.sh~", "disk.sh.bak", "disk.orig", ".disk.sh.swp"}) {
    EXPECT_TRUE(isBackup(name)) << name;
  }
  // "bak" has no dot, ".swap" isn't ".swp", and matching is case-sensitive.
  for (const char* name : {"disk.sh", "bak", "disk.swap", "disk.sh.BAK"}) {
    EXPECT_FALSE(isBackup(name)) << name;
  }
}

TEST(ScriptNamesTest, ScriptHosts) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"web01", "web01"},
      {" web 01\t", "web 01"},
      {"a\tb\r\nc", "a b  c"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a/b", std::nullopt},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::nullopt},
  };
  // Blanks are trimmed at the ends, and each inner tab, CR or LF becomes a space.
  for (const Case& c : cases) EXPECT_EQ(validScriptHost(c.host), c.want) << c.host;
}

TEST(ScriptMessagesTest, TailKeepsTheLast512BytesFromARuneStart) {
  std::string runes;
  for (int i = 0; i < 300; ++i) runes += "\xC3\xA9";
  EXPECT_EQ(messageTail("exit status 3"), "exit status 3");
  // Exactly 512 bytes pass unchanged; at 513 bytes the first one goes.
  EXPECT_EQ(messageTail(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(messageTail(std::string("b").append(512, 'a')), std::string(512, 'a'));
  // 601 bytes: the last 512 begin with a continuation byte, which goes.
  EXPECT_EQ(messageTail(runes + "z"), runes.substr(90) + "z");
}

TEST_F(ScriptLinesTest, FoldsARunIntoItsLines) {
  // Builds an outcome with no exit status; folding reads only the output, stderr, started and
  // error.
  auto run = [](std::string out, std::string err, bool started, std::optional<Error> error) {
    return RunOutcome{.out = out, .err = err, .started = started, .error = error, .exit = {}};
  };
  // 612 bytes of stderr: the tail keeps the last 512, all 'f'.
  std::string long_err = std::string(100, 'e') + std::string(512, 'f');
  struct Case {
    RunOutcome run;
    std::vector<ScriptLine> lines;
  } cases[] = {
      {run("", "", true, std::nullopt), {}},
      {run("OK\th\tt\tv\n", "", true, DeadlineError()),
       {report(0, "h", "t", "v"), ScriptLine::Failure("disk", "disk.sh: timed out")}},
      {run("", "", false, DeadlineError()),
       {ScriptLine::Failure("disk", "disk.sh: not started (deadline expired)")}},
      {run("", " boom \n", true, Error("exit status 3")),
       {ScriptLine::Failure("disk", "disk.sh: boom")}},
      {run("", "\n", true, Error("exit status 3")),
       {ScriptLine::Failure("disk", "disk.sh: exit status 3")}},
      {run("", long_err, true, Error("exit status 1")),
       {ScriptLine::Failure("disk", "disk.sh: " + std::string(512, 'f'))}},
      {run("", "", false, Error("exec /x/disk.sh: Permission denied")),
       {ScriptLine::Failure("disk", "disk.sh: exec /x/disk.sh: Permission denied")}},
      // A counted line, even a malformed one, stands for the run: no failure line.
      {run("CRIT\th\tt\tv\n", "boom", true, Error("exit status 1")), {report(2, "h", "t", "v")}},
      {run("OK\th\n", "boom", true, Error("exit status 1")),
       {ScriptLine::Failure("disk", "disk.sh: bad report line OK h" + kHint)}},
  };
  // No error adds nothing, and a deadline adds its line after any report. Stderr is trimmed, so "
  // boom \n" gives "boom". Blank stderr falls back to the error's message, as with an exec that
  // failed before starting.
  for (const Case& c : cases) {
    // Each case gets a fresh queue so lines don't carry over between cases.
    LineQueue queue(10);
    foldRunResult(ctx_, "disk.sh", c.run, queue);
    EXPECT_EQ(drain(queue), c.lines) << c.run.out << c.run.err;
  }
}

}  // namespace
}  // namespace hivrel
