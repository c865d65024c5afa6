/*
 * Tests the minimal-flag parsing and argument rewriting, and drives MemWatchdog through fake
 * metrics, clock, random source and restarter. Each fixture test feeds resident sizes through
 * checks() and inspects the trip count, the restarter's recorded calls and the captured log. The
 * fake clock advances on SleepFor, so jitter pauses and check periods show up as moved timestamps
 * instead of real waiting.
 */
#include "upkeep/mem_watchdog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_host_metrics.h"
#include "testing/fake_random.h"
#include "testing/fake_restarter.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

using Args = std::vector<std::string>;

TEST(MinimalArgTest, FlagSpellingsAndValues) {
  struct Case {
    std::string_view arg;
    bool is_flag, value;
  };
  for (const Case& c : std::vector<Case>{
           {"-minimal", true, true},
           {"--minimal", true, true},
           {"minimal", true, true},
           {"-minimal=false", true, false},
           {"--minimal=0", true, false},
           {"-minimal=F", true, false},
           {"-minimal=True", true, true},
           {"-minimal=yes", true, true},  // not a boolean: the flag alone
           {"-minimal=", true, true},
           {"---minimal", false, false},
           {"-minimalist", false, false},
           {"-Minimal", false, false},
           {"-put-server", false, false},
           {"/usr/bin/hivrel", false, false},
       }) {
    // The arg is streamed on failure so the failing spelling is visible in the output.
    EXPECT_EQ(minimalArgValue(c.arg), std::make_pair(c.is_flag, c.value)) << c.arg;
  }
}

TEST(MinimalArgTest, RestartArgumentsHoldExactlyOneTrueFlag) {
  struct Case {
    Args in, out;
  };
  for (const Case& c : std::vector<Case>{
           {{"program", "-put-server"}, {"program", "-put-server", "-minimal"}},
           {{"program", "-minimal=false", "-x"}, {"program", "-x", "-minimal"}},
           {{"program", "--minimal", "-x"}, {"program", "--minimal", "-x"}},
           {{"program", "-minimal=0"}, {"program", "-minimal"}},
           {{"program", "-minimal=f", "-minimal=1", "-x", "--minimal"},
            {"program", "-minimal=1", "-x"}},
           {{"program"}, {"program", "-minimal"}},
           {{}, {"-minimal"}},
       }) {
    EXPECT_EQ(appendMinimalArg(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

constexpr uint64_t k16GiB = uint64_t{16} << 30;
// Against 16 GiB at 5 % the threshold is 858,993,459 bytes, so 900,000,000 is over and 800,000,000
// is under.
constexpr uint64_t kOver = 900'000'000;   // above 5 % of 16 GiB
constexpr uint64_t kUnder = 800'000'000;  // below it
constexpr std::string_view kRestartLine =
    "Memory watchdog: RSS  900000000  exceeds  5 % of system memory; restarting -minimal\n";
constexpr std::string_view kMinimalLine =
    "Memory watchdog: RSS  900000000  exceeds  5 % of system memory but already -minimal; "
    "nothing further to shed\n";

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search resumes one byte past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct MemWatchdogTest : ::testing::Test {
  static void SetUpTestSuite() {
    // LocalTimeText output depends on the process time zone, so it is fixed for the expected log
    // lines.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static EnvSettings env(int64_t pct) {
    EnvSettings e;
    e.mem_max_pct = pct;
    return e;
  }
  MemWatchdogTest() { metrics.memory = VirtualMemory{.total = k16GiB, .available = k16GiB / 2}; }

  // One check per resident size, in order.
  void checks(std::initializer_list<uint64_t> sizes) {
    for (uint64_t size : sizes) {
      metrics.resident_bytes = size;
      dog.Check(stop.get_token());
    }
  }

  Settings settings{env(5), "100",
                    ExeFacts{"/opt/hivrel/hivrel", "hivrel", "/opt/hivrel", "hivrel"}, "self"};
  testing::FakeHostMetrics metrics;
  testing::FakeClock clock;  // 2023-11-14 22:13:20 UTC
  testing::FakeRandom random{{17}};
  // Started as a shell user starts it, by a program name looked up on PATH.
  testing::FakeRestarter restarter{{"hivrel", "-put-server", "-minimal=false"}};
  std::stop_source stop;
  MemWatchdog dog{{settings, metrics, clock, random, restarter}};
};

TEST_F(MemWatchdogTest, ThresholdIsAWholeNumberShareAndExactlyAtItIsNotOver) {
  struct Case {
    uint64_t total, resident;
    uint32_t trips;
  };
  for (const Case& c : std::vector<Case>{
           {k16GiB, 858'993'459, 0},  // 5 * 16 GiB / 100, rounded down
           {k16GiB, 858'993'460, 1},
           {0, 1'000'000, 0},  // an unknown total never trips
           {100'000 * 1024, 5'120'001, 1},
       }) {
    // A fresh watchdog for each case keeps trips from carrying over between cases.
    MemWatchdog fresh({settings, metrics, clock, random, restarter});
    metrics.memory = VirtualMemory{.total = c.total};
    metrics.resident_bytes = c.resident;
    fresh.Check(stop.get_token());
    EXPECT_EQ(fresh.trips(), c.trips) << c.total << " " << c.resident;
  }
}

TEST_F(MemWatchdogTest, ThreeOverInARowRestartWithTheMinimalFlagAfterTheJitter) {
  testing::LogCapture log;
  // The under-limit check resets the run, leaving only the last two overs counted.
  checks({kOver, kOver, kUnder, kOver, kOver});
  EXPECT_TRUE(restarter.calls().empty());
  EXPECT_EQ(dog.trips(), 2u);

  checks({kOver});
  ASSERT_EQ(restarter.calls().size(), 1u);
  // The executable resolved at start, with the program name as it was started.
  EXPECT_EQ(restarter.calls()[0].path, "/opt/hivrel/hivrel");
  EXPECT_EQ(restarter.calls()[0].args, (Args{"hivrel", "-put-server", "-minimal"}));
  // The single draw uses a bound of 30. The fake returns 17, so the clock moves 17 s before the
  // exec.
  EXPECT_EQ(random.bounds(), std::vector<int64_t>{30});
  EXPECT_EQ(clock.UnixSeconds(), 1'700'000'000 + 17);
  EXPECT_EQ(dog.trips(), 0u);
  EXPECT_EQ(log.Finish(), std::string(kRestartLine) +
                              "2023-11-14 22:13:20 Restarting -minimal\n"
                              "Exec -minimal failed:  No such file or directory\n");
}

TEST_F(MemWatchdogTest, AFailedRestartNeedsThreeMoreTrips) {
  restarter.SetError("Permission denied");
  testing::LogCapture log;
  // The third check restarts and resets the count. The fourth and fifth reach only 2, so the sixth
  // is needed for the second attempt.
  checks({kOver, kOver, kOver, kOver, kOver});
  EXPECT_EQ(restarter.calls().size(), 1u);
  checks({kOver});
  EXPECT_EQ(restarter.calls().size(), 2u);
  EXPECT_EQ(count(log.Finish(), "Exec -minimal failed:  Permission denied\n"), 2u);
}

TEST_F(MemWatchdogTest, AMinimalNodeOnlyLogsOncePerThreeTrips) {
  settings.SetMinimalMemory(true);
  testing::LogCapture first;
  checks({kOver, kOver, kOver, kOver, kOver});
  // Only the third of five checks logs, and no jitter is drawn because execSelfMinimal is never
  // reached.
  EXPECT_EQ(first.Finish(), kMinimalLine);
  testing::LogCapture second;
  checks({kOver});
  EXPECT_EQ(second.Finish(), kMinimalLine);
  EXPECT_TRUE(restarter.calls().empty());
  EXPECT_TRUE(random.bounds().empty());
}

TEST_F(MemWatchdogTest, AnUnreadableSizeStartsTheCountAgain) {
  struct Case {
    bool rss_fails;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {true, "Memory watchdog: RSS unreadable:  statm gone\n"},
           {false, "Memory watchdog: system memory unreadable:  meminfo gone\n"},
       }) {
    MemWatchdog fresh({settings, metrics, clock, random, restarter});
    testing::LogCapture log;
    metrics.resident_bytes = kOver;
    fresh.Check(stop.get_token());
    // Two over-limit checks leave trips at 2, just short of a restart.
    fresh.Check(stop.get_token());
    if (c.rss_fails) {
      metrics.resident_bytes = Error("statm gone");
    } else {
      metrics.memory = Error("meminfo gone");
    }
    fresh.Check(stop.get_token());
    EXPECT_EQ(fresh.trips(), 0u);
    metrics.resident_bytes = kOver;
    metrics.memory = VirtualMemory{.total = k16GiB};
    // After the reset, two more overs reach only 2 again, so no restart happens and the failure
    // line is the only log.
    fresh.Check(stop.get_token());
    fresh.Check(stop.get_token());
    EXPECT_TRUE(restarter.calls().empty());
    EXPECT_EQ(log.Finish(), c.line);
  }
}

TEST_F(MemWatchdogTest, StoppingDuringThePauseSkipsTheRestart) {
  // With stop already requested, the jitter SleepFor returns false, so execSelfMinimal logs its
  // line but never calls the restarter.
  stop.request_stop();
  testing::LogCapture log;
  checks({kOver, kOver, kOver});
  EXPECT_TRUE(restarter.calls().empty());
  // Only the timestamped line matches, because the lowercase "restarting" in the trip line has a
  // different case.
  EXPECT_EQ(count(log.Finish(), "Restarting -minimal"), 1u);
}

// A draw that faults the way the standard library can.
struct ThrowingRandom final : Random {
  int64_t Uniform(int64_t) override { throw std::out_of_range("no draw"); }
};

TEST_F(MemWatchdogTest, AFaultEndsOnlyTheCheck) {
  ThrowingRandom faulty;
  MemWatchdog faulting({settings, metrics, clock, faulty, restarter});
  metrics.resident_bytes = kOver;
  testing::LogCapture log;
  for (int i = 0; i < 4; ++i) faulting.Check(stop.get_token());
  // The third check resets trips before the throwing draw, so the fourth check counts 1. Only that
  // one fault is logged.
  EXPECT_EQ(faulting.trips(), 1u);
  EXPECT_EQ(count(log.Finish(), "Memory watchdog recovered from panic:  no draw\n"), 1u);
}

TEST_F(MemWatchdogTest, RunChecksEveryMinuteFromAMinuteAfterStart) {
  metrics.resident_bytes = kOver;
  testing::LogCapture log;
  std::jthread task([&](std::stop_token token) { dog.Run(token); });
  // Waits in real time for the task thread, while the fake clock makes each 60 s sleep instant.
  ASSERT_TRUE(testing::eventually([&] { return !restarter.calls().empty(); }));
  task.request_stop();
  task.join();
  // The third check falls 180 s after start.
  EXPECT_TRUE(log.Finish().starts_with(std::string(kRestartLine) +
                                       "2023-11-14 22:16:20 Restarting -minimal\n"));
}

TEST_F(MemWatchdogTest, ALimitOfZeroTurnsTheWatchdogOff) {
  Settings off{env(0), "100", ExeFacts{}, "self"};
  metrics.resident_bytes = kOver;
  MemWatchdog({off, metrics, clock, random, restarter}).Run(stop.get_token());
  // Run returns before its first sleep when the limit is 0.
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_TRUE(restarter.calls().empty());
}

}  // namespace
}  // namespace hivrel
