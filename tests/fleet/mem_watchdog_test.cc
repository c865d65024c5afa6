// The memory watchdog on a real node: node 2 sees a machine of 100000 kB (its own
// /proc/meminfo) and may use 3 % of it, which any node exceeds, so after three checks a minute
// apart it restarts itself in place as a minimal node and keeps gossiping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fleet.h"
#include "testing/text.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::countOf;
using testing::Fleet;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::WaitUntil;

constexpr std::string_view kSmallMachine =
    "MemTotal:         100000 kB\n"
    "MemFree:           40000 kB\n"
    "MemAvailable:      60000 kB\n"
    "Buffers:            1000 kB\n"
    "Cached:            20000 kB\n"
    "SwapTotal:             0 kB\n"
    "SwapFree:              0 kB\n";

std::string cmdline(pid_t pid) {
  return testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
}

TEST(MemWatchdogFleetTest, ANodeOverItsShareRestartsInPlaceAsMinimalAndKeepsSyncing) {
  if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
  Fleet f;
  ProcessResult up = f.Up(2, {2});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  std::ofstream(f.NodeDir(2) + "/meminfo") << kSmallMachine;
  ProcessResult start = f.Start(2, {{"HIVREL_MEM_MAX_PCT", "3"}});
  ASSERT_EQ(start.exit_status, 0) << start.err;
  std::optional<pid_t> pid = f.Pid(2);
  ASSERT_TRUE(pid);
  const std::string known = "I am known as:  " + f.NodeName(2) + "\n";

  // Three checks a minute apart, up to 29 s of pause, then the new start.
  ASSERT_TRUE(WaitUntil([&] { return countOf(f.Log(2), known) == 2; }, seconds(300),
                        std::chrono::milliseconds(500)))
      << f.Log(2);
  std::string log = f.Log(2);
  EXPECT_THAT(log, HasSubstr(" exceeds  3 % of system memory; restarting -minimal\n"));
  EXPECT_THAT(log, HasSubstr(" Restarting -minimal\n"));
  EXPECT_THAT(log, HasSubstr("Web portal disabled in minimal-memory mode"));
  EXPECT_EQ(countOf(log, "restarting -minimal\n"), 1u) << log;
  EXPECT_EQ(f.Pid(2), pid);
  EXPECT_EQ(cmdline(*pid), f.NodeDir(2) + "/hivrel" + std::string("\0-minimal\0", 10));

  // Node 1 gets the minimal node's newer reports; node 2 holds only its own.
  const std::string minimal_line = f.NodeName(2) + "\t0\tMinimal\t1\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return f.Hivrel(1, {"-get", "."}).out.find(minimal_line) != std::string::npos;
      },
      seconds(120), std::chrono::milliseconds(500)))
      << f.Hivrel(1, {"-get", "."}).out;
  EXPECT_TRUE(f.WaitForHostKeys({2}, {f.NodeName(2)}, seconds(60)));
}

}  // namespace
}  // namespace hivrel
