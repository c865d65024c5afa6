#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "monitor/script_test_fixture.h"
#include "monitor/scripts.h"
#include "testing/fake_clock.h"
#include "testing/subprocess.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::drain;
using testing::scriptSettings;

pid_t firstLinePid(const std::string& out) {
  return std::atoi(out.substr(0, out.find('\n')).c_str());
}

class ScriptRunTest : public testing::ScriptDirTest {
 protected:
  RunOutcome run(const std::string& name, const std::string& body,
                 steady_clock::duration limit = seconds(20)) {
    std::string path = write(name, "#!/bin/sh\n" + body);
    return runOnce(in(limit), ctx_, dir_, path, {});
  }
  Deadline in(steady_clock::duration limit) { return Deadline::In(ctx_.clock, limit); }

  Settings settings_ = scriptSettings("/unused");
  testing::TestScriptRunner runner_{settings_};
  const ScriptContext& ctx_ = runner_.ctx();
};

TEST_F(ScriptRunTest, EndsAndExitTexts) {
  struct Case {
    std::string body;
    std::string out;
    std::string err;
    std::optional<Error> error;
  } cases[] = {
      {"printf 'OK\\th\\tt\\tv\\n'\n", "OK\th\tt\tv\n", "", std::nullopt},
      {"echo partial; echo 'disk gone' >&2; exit 3\n", "partial\n", "disk gone\n",
       Error("exit status 3")},
      {"kill -TERM $$\n", "", "", Error("signal: terminated")},
  };
  for (const Case& c : cases) {
    RunOutcome r = run("check.sh", c.body);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
    ASSERT_TRUE(r.exit.has_value());
    EXPECT_EQ(ExitText(*r.exit), c.error ? c.error->message() : "exit status 0");
  }
}

TEST_F(ScriptRunTest, FloodingScriptIsNeverBlocked) {
  // Far more than either capture holds: a child that blocked on a full pipe would never end
  // and the run would end at the deadline instead.
  RunOutcome r = run("flood.sh", "head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2\n");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, std::string(kStdoutCapture, '\0'));
  EXPECT_EQ(r.err, std::string(kStderrCapture, '\0'));
}

TEST_F(ScriptRunTest, DeadlineKillsTheWholeGroupAndKeepsEarlierOutput) {
  RunOutcome r =
      run("slow.sh", "sleep 60 & echo $!; printf 'OK\\th\\tt\\tv\\n'; wait\n", seconds(1));
  EXPECT_TRUE(r.started);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(isDeadline(r.error));
  pid_t sleeper = firstLinePid(r.out);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::ProcessEnds(sleeper));
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "OK\th\tt\tv\n");

  LineQueue queue(10);
  foldRunResult(ctx_, "slow.sh", r, queue);
  EXPECT_EQ(drain(queue).back(), ScriptLine::Failure("slow", "slow.sh: timed out"));
}

TEST_F(ScriptRunTest, OutputHeldByABackgroundChildIsAwaitedBriefly) {
  // The script ends at once; its background child keeps the pipe open, so the run stops
  // reading after the output wait and reports the script's own end.
  RunOutcome r = run("bg.sh", "sleep 60 & echo $!; exit 0\n");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, std::nullopt);
  pid_t sleeper = firstLinePid(r.out);
  ASSERT_GT(sleeper, 0);
  kill(sleeper, SIGKILL);
}

TEST_F(ScriptRunTest, ScriptEndedBeforeTheDeadlineKeepsItsResultAndItsLeftoverIsKilled) {
  // The script ends at once; its background child still holds the pipe when the deadline
  // comes, a second later and a second before the output wait would end.
  RunOutcome r =
      run("bg.sh", "(sleep 60) & echo $!; printf 'OK\\th\\tt\\tv\\n'; exit 0\n", seconds(1));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_TRUE(r.exit.has_value());
  EXPECT_TRUE(r.exit->ok());
  pid_t leftover = firstLinePid(r.out);
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(testing::ProcessEnds(leftover));

  LineQueue queue(10);
  foldRunResult(ctx_, "bg.sh", r, queue);
  EXPECT_EQ(drain(queue), (std::vector<ScriptLine>{
                              {.status = 0, .host = "h", .test = "t", .value = "v", .err = {}},
                          }));
}

TEST_F(ScriptRunTest, NoStartAfterTheDeadlineOrOnARefusedFile) {
  // The deadline is on the runner's clock: a fake one, at which it has just passed while
  // the real monotonic time is far before it.
  testing::FakeClock clock;
  testing::TestScriptRunner on_fake(settings_, nullptr, &clock);
  std::string path = write("late.sh", "#!/bin/sh\ntouch " + dir_ + "/ran\n");
  RunOutcome r = runOnce(Deadline{&clock, clock.Now()}, on_fake.ctx(), dir_, path, {});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(isDeadline(r.error));
  EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0);

  r = runOnce(in(seconds(5)), ctx_, dir_, dir_ + "/missing.sh", {});
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exec " + dir_ + "/missing.sh: No such file or directory");
}

TEST_F(ScriptRunTest, RunsArgumentsAndTheScriptEnvironment) {
  std::string path = write("env.sh", "#!/bin/sh\necho \"$1 $HIVREL_SCRIPTS $HIVREL_HOST\"\n");
  RunOutcome r = runOnce(in(seconds(5)), ctx_, dir_, path, {"arg1"});
  EXPECT_EQ(r.out, "arg1 " + dir_ + " node1\n");
}

TEST_F(ScriptRunTest, ScriptsTheKernelRefusesRunThroughTheirShell) {
  write("plain.sh", "printf 'OK\\tplain\\tt\\tv\\n'\n");                     // no "#!"
  write("noexec.sh", "#!/bin/sh\nprintf 'OK\\tnoexec\\tt\\tv\\n'\n", 0644);  // no execute bit
  LineQueue queue(10);
  for (const char* name : {"plain.sh", "noexec.sh"}) {
    runScript(in(seconds(10)), ctx_, dir_, dir_ + "/" + name, name, queue);
  }
  EXPECT_EQ(drain(queue), (std::vector<ScriptLine>{
                              {.status = 0, .host = "plain", .test = "t", .value = "v", .err = {}},
                              {.status = 0, .host = "noexec", .test = "t", .value = "v", .err = {}},
                          }));
}

}  // namespace
}  // namespace hivrel
