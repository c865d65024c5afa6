/*
 * Tests the synthetic hosts that fill a store with made-up reports. The host number picks a mode,
 * `syntheticCode` turns random draws into a latency code within that mode, `syntheticRTTLine`
 * gathers such codes for peers from the host pool, and `syntheticReport` assembles the full page
 * for a host and epoch. `SyntheticHosts` seeds numbered entries into the store, rebuilds them one
 * at a time through `refreshFake`, and spreads the rebuilding over the refresh period.
 * `startSchedule` sets up the schedule, and `RunOnce` or the `FakeHostRefresh` task moves through
 * it. The fixture tests run against a `StoreFixture` with a fake clock, and its own node is named
 * "self".
 */
#include "upkeep/synthetic_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

using testing::FakeRandom;
using ::testing::MatchesRegex;
using testing::StoreFixture;

// Shared by every test, including the threshold callback given to each `SyntheticHosts`.
const RTTThresholds kThresholds = ComputeThresholds({}, {}, {});  // 150, 176, 224

// The cases follow a cycle of twenty: numbers ending 1–2 give mode 2, 3–7 give mode 1 and 8–19
// give mode 0, so 21 repeats 1 and 40 repeats 20.
TEST(SyntheticModeTest, FollowsTheHostNumber) {
  struct Case {
    int64_t number;
    int mode;
  } cases[] = {{1, 2},  {2, 2},  {3, 1},  {7, 1},  {8, 0},  {19, 0},
               {20, 2}, {21, 2}, {22, 2}, {23, 1}, {28, 0}, {40, 2}};
  for (const Case& c : cases) EXPECT_EQ(syntheticMode(c.number), c.mode) << c.number;
}

// The first draw picks a band and the second gives the offset added to that band's base. In mode
// 1, a first draw below 30 gives WARN; in mode 2, draws below 10 give FLAP, 10–19 FAIL, 20–119
// CRIT, 120–369 WARN and anything higher OK.
TEST(SyntheticCodeTest, DrawsGiveTheModesCodes) {
  struct Case {
    int mode;
    uint8_t warn, crit;
    std::vector<int64_t> draws;
    uint8_t want;
  } cases[] = {
      {1, 150, 176, {29, 5}, 155},  // WARN band
      {1, 150, 176, {30, 5}, 6},    // OK: 1 + 5
      {1, 150, 150, {0, 5}, 6},     // no WARN band: OK
      {2, 150, 176, {9}, 255},      // FLAP
      {2, 150, 176, {10}, 254},     // FAIL
      {2, 150, 176, {19}, 254},
      {2, 150, 176, {20, 73}, 249},  // CRIT, top of the scale (176 + 73)
      {2, 150, 176, {119, 0}, 176},
      {2, 150, 176, {120, 25}, 175},  // WARN
      {2, 150, 176, {369, 0}, 150},
      {2, 150, 176, {370, 148}, 149},  // OK, highest below warn
      {2, 150, 150, {200, 3}, 4},      // WARN case without a band: OK
      {0, 150, 176, {7}, 8},           // healthy
      {0, 1, 176, {}, 1},              // warn below 2: always 1
  };
  // Example: mode 2 with draws {20, 73} lands in the CRIT slice, so the code is crit + 73 = 249.
  // With draws {370, 148} it falls to OK, giving 1 + 148 = 149, one below warn.
  for (const Case& c : cases) {
    // Hands out the listed draws in order, so each case fixes the whole path through
    // `syntheticCode`.
    FakeRandom random(c.draws);
    EXPECT_EQ(syntheticCode(random, c.warn, c.crit, c.mode), c.want)
        << "mode " << c.mode << " first draw " << (c.draws.empty() ? -1 : c.draws[0]);
  }
}

// Checks the upper bounds asked for, not the values returned. Mode 2 asks for 1000 to pick the
// band, then 249 − 176 + 1 = 74 for the CRIT offset. A healthy host asks only for warn − 1 = 149.
TEST(SyntheticCodeTest, DrawBoundsMatchTheModes) {
  FakeRandom random({20, 0});
  syntheticCode(random, 150, 176, 2);
  EXPECT_EQ(random.bounds(), (std::vector<int64_t>{1000, 74}));  // crit + 0 … 249 − crit
  FakeRandom healthy;
  syntheticCode(healthy, 150, 176, 0);
  EXPECT_EQ(healthy.bounds(), (std::vector<int64_t>{149}));  // 1 + 0 … warn − 2
}

// Gives "h0" … "h(n−1)", so a pool from here contains "h0", the host used by the tests below.
std::vector<std::string> names(int n) {
  std::vector<std::string> pool;
  for (int i = 0; i < n; ++i) pool.push_back(std::string("h").append(std::to_string(i)));
  return pool;
}

// A pool that is empty, or that holds one name, yields no line at all.
TEST(SyntheticRTTLineTest, NoLineForAPoolOfOne) {
  SystemRandom random(1);
  EXPECT_FALSE(syntheticRTTLine(random, "fake-a-1", {}, 0, kThresholds));
  EXPECT_FALSE(syntheticRTTLine(random, "fake-a-1", {"self"}, 0, kThresholds));
}

// Peers are the pool minus the host, capped at 128: a pool of 129 names that includes "h0" leaves
// exactly 128, and a pool of 400 is cut to 128.
TEST(SyntheticRTTLineTest, DistinctPeersOtherThanTheHost) {
  struct Case {
    int pool;
    size_t want;
  } cases[] = {{2, 1}, {10, 9}, {129, 128}, {400, 128}};
  for (const Case& c : cases) {
    std::vector<std::string> pool = names(c.pool);
    SystemRandom random(c.pool);
    std::optional<SyntheticRTT> line = syntheticRTTLine(random, "h0", pool, 2, kThresholds);
    ASSERT_TRUE(line) << c.pool;
    ParsedRTT parsed = ParseRTTValue(line->value);
    ASSERT_EQ(parsed.pairs.size(), c.want) << c.pool;
    std::set<std::string> peers;
    uint8_t worst = 0;
    for (const RTTPair& p : parsed.pairs) {
      EXPECT_NE(p.Host, "h0");
      peers.insert(p.Host);
      // Codes at or above `kCodeSessionFailed` (FAIL and FLAP) are not graded, so they never raise
      // the status.
      if (p.Code < kCodeSessionFailed) worst = std::max(worst, p.Code);
    }
    EXPECT_EQ(peers.size(), c.want) << c.pool;
    // When no peer was graded, `worst` stays 0 and the status is OK instead of the severity of
    // code 0.
    EXPECT_EQ(line->status, worst == 0 ? 0 : SeverityOfCode(worst, kThresholds)) << c.pool;
  }
}

TEST(SyntheticRTTLineTest, StatusIsTheWorstGradedCode) {
  // Peers drawn in turn: h1 gets FLAP (draw 5), h2 a CRIT code (draw 50), h3 OK (draw 500).
  FakeRandom random({0, 5, 0, 50, 0, 0, 500, 7});
  // Traced with mode 2 bands: h1 draws 5, which is FLAP (FF). h2 draws 50, which is CRIT 176 + 0 =
  // 0xB0. h3 draws 500, which is OK 1 + 7 = 0x08.
  std::optional<SyntheticRTT> line =
      syntheticRTTLine(random, "h0", {"h0", "h1", "h2", "h3"}, 2, kThresholds);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value, "FF h1:FF h2:B0 h3:08");
  // Only h2's CRIT code is graded, so the line takes CRIT (2).
  EXPECT_EQ(line->status, 2);
  // Only failures: nothing graded, status OK.
  FakeRandom failing({0, 5});
  line = syntheticRTTLine(failing, "h0", {"h0", "h1"}, 2, kThresholds);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, 0);
}

// Fixes the build version at "4711" and the thresholds at `kThresholds`. The real node's statuses
// and the host pool are left to each test.
SyntheticContext context(HostStatuses statuses = {}, std::vector<std::string> pool = {}) {
  return SyntheticContext{"4711", std::move(statuses), std::move(pool), kThresholds};
}

// Host 1, epoch 0. The page must hold exactly these ten lines in this order, each value within its
// plausible range.
TEST(SyntheticReportTest, LinesInOrderWithPlausibleValues) {
  Report report = syntheticReport("fake-w-1", 1, 0, context({}, names(5)));
  struct Want {
    const char* test;
    const char* value;
  } want[] = {
      {"Hivrel.Version", "4711"},
      {"CpuTemp", "([3-7][0-9]\\.[0-9]|80\\.0) C"},
      {"CPUS", "[2-9]|[1-5][0-9]|6[0-5]"},
      {"Cores", "[2-9]|[1-5][0-9]|6[0-5]"},
      {"Mhz", "[0-9]{3,4} [0-9]{4} [0-9]{4}"},
      {"Uptime", "[1-5]?[0-9]d ([01][0-9]|2[0-3]):[0-5][0-9]"},
      {"MEM", "([5-9]|[1-9][0-9])%"},
      {"DISK", "([5-9]|[1-9][0-9])%"},
      {"LOAD", "[0-8]\\.[0-9][0-9]"},
      // A pool of five gives four peers.
      {"RTT", "[0-9A-F]{2}( h[0-4]:[0-9A-F]{2}){4}"},
  };
  const Page& page = report.page();
  // An extra, missing or reordered line fails here before any value is matched.
  ASSERT_EQ(page.size(), std::size(want));
  for (size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i].Host, "fake-w-1");
    EXPECT_EQ(page[i].Test, want[i].test);
    EXPECT_THAT(page[i].Value, MatchesRegex(want[i].value)) << want[i].test;
  }
}

// Host 1 is in mode 2 per the cycle above. Lines the real report does not name take status 0.
TEST(SyntheticReportTest, StatusesFollowTheRealReport) {
  // Host 1 is troubled: its RTT line keeps its own severity whatever the real node says.
  Report report = syntheticReport("fake-w-1", 1, 0,
                                  context({{"CpuTemp", 2}, {"Uptime", 1}, {"RTT", 0}}, names(300)));
  HostStatuses got;
  for (const Line& l : report.page()) got[l.Test] = l.Status;
  EXPECT_EQ(got["CpuTemp"], 2);
  EXPECT_EQ(got["Uptime"], 1);
  EXPECT_EQ(got["MEM"], 0);
  EXPECT_EQ(got["DISK"], 0);
  EXPECT_EQ(got["LOAD"], 0);
  EXPECT_EQ(got["Hivrel.Version"], 0);
  const Line& rtt = report.page().back();
  ParsedRTT parsed = ParseRTTValue(rtt.Value);
  uint8_t worst = 0;
  for (const RTTPair& p : parsed.pairs) {
    if (p.Code < kCodeSessionFailed) worst = std::max(worst, p.Code);
  }
  EXPECT_EQ(rtt.Status, SeverityOfCode(worst, kThresholds));
  // The 300 names give 128 peers, and the seeded draws include at least one CRIT code.
  EXPECT_EQ(rtt.Status, 2);  // 128 draws at 10 % CRIT
}

// The report depends only on host and epoch: repeating the call gives the same blob, while
// changing either one changes it.
TEST(SyntheticReportTest, SameHostAndEpochGiveTheSameReport) {
  SyntheticContext c = context({}, names(50));
  std::string once = syntheticReport("fake-w-3", 3, 7, c).Blob();
  EXPECT_EQ(syntheticReport("fake-w-3", 3, 7, c).Blob(), once);
  EXPECT_NE(syntheticReport("fake-w-3", 3, 8, c).Blob(), once);
  EXPECT_NE(syntheticReport("fake-w-4", 4, 7, c).Blob(), once);
}

// Seeded hosts are named this prefix plus their number, counted from 1.
constexpr std::string_view kPrefix = "fake-web01-";

// The refresh period is set to two seconds, which the batch and epoch arithmetic below relies on.
// The constructor names the node "self" and stores its own report so there is a real report to
// follow.
struct SyntheticHostsTest : ::testing::Test {
  static EnvSettings env() {
    EnvSettings e;
    e.test_hosts_refresh = 2;
    return e;
  }
  SyntheticHostsTest() {
    f.settings.SetMyID("self");
    ownReport({{"CpuTemp", 0}});
  }
  // Writes one "host, status, test, value" line per pair, tab-separated with the value "x". The
  // store must accept the entry, which it signals by a positive version.
  void ownReport(std::initializer_list<std::pair<std::string_view, int>> lines) {
    std::string text;
    for (const auto& [test, status] : lines) {
      text += "self\t" + std::to_string(status) + "\t" + std::string(test) + "\tx\n";
    }
    ASSERT_GT(f.store.StoreMonotonic("self", f.codec.Compress(text)), 0);
  }
  Report stored(std::string_view name) {
    LoadedEntry e = f.store.LoadCanonical(name);
    return Report::parse({f.codec.Decompress(e.zblob.Bytes())});
  }
  // Returns the status, a space and the value of the first line for `test`, or "" if the stored
  // report lacks it.
  std::string line(std::string_view name, std::string_view test) {
    Report report = stored(name);
    for (const Line& l : report.page()) {
      if (l.Test == test) return std::to_string(l.Status) + " " + l.Value;
    }
    return "";
  }

  // Declared before `hosts`, which takes references to its store, codec, settings and clock, so
  // `f` must be constructed first.
  StoreFixture f{env()};
  SyntheticHosts hosts{SyntheticHostDeps{f.store, f.codec, f.settings, f.clock,
                                         [] { return kThresholds; }, std::string(kPrefix)}};
};

// Seeded entries are versioned at the fake clock's current time. The pool afterwards lists the
// seeded names and "self". The dialable set is unchanged.
TEST_F(SyntheticHostsTest, SeedingStoresNumberedHostsThatAreNeverDialled) {
  const std::vector<std::string> dialable = f.store.DialableSnapshot();
  testing::LogCapture log;
  hosts.SeedTestHosts(3);
  EXPECT_THAT(log.Finish(),
              ::testing::HasSubstr("Seeded 3 test hosts: fake-web01-1 .. fake-web01-3\n"));
  EXPECT_EQ(hosts.hostPool(),
            (std::vector<std::string>{"fake-web01-1", "fake-web01-2", "fake-web01-3", "self"}));
  for (const std::string name : {"fake-web01-1", "fake-web01-2", "fake-web01-3"}) {
    LoadedEntry e = f.store.LoadCanonical(name);
    ASSERT_TRUE(e.found) << name;
    EXPECT_EQ(e.version, f.now());
    // Only the node itself was in the pool when seeding: no latency line.
    EXPECT_EQ(stored(name).page().size(), 9u) << name;
    EXPECT_EQ(stored(name).page()[0].Value, "1");  // the fixture's build version
  }
  EXPECT_EQ(f.store.DialableSnapshot(), dialable);
}

// Zero and negative counts store nothing and log nothing.
TEST_F(SyntheticHostsTest, NothingSeededForNoHosts) {
  testing::LogCapture log;
  hosts.SeedTestHosts(0);
  hosts.SeedTestHosts(-4);
  EXPECT_EQ(log.Finish(), "");
  EXPECT_EQ(hosts.hostPool(), std::vector<std::string>{"self"});
}

// A later line for the same test overrides an earlier one (CpuTemp 1 then 2 gives 2). Once the
// node's ID no longer matches a stored report, no statuses are found.
TEST_F(SyntheticHostsTest, RealStatusesFromTheOwnReport) {
  ownReport({{"CpuTemp", 1}, {"Uptime", 0}, {"CpuTemp", 2}});
  EXPECT_EQ(hosts.realHostStatuses(), (HostStatuses{{"CpuTemp", 2}, {"Uptime", 0}}));
  f.settings.SetMyID("renamed");
  EXPECT_EQ(hosts.realHostStatuses(), HostStatuses{});
}

// Each `RunOnce` refreshes one batch. The first call rebuilds only fake-web01-1 with the new
// CpuTemp 2, while fake-web01-2 keeps its seeded 0 until the second call. MEM is 0 because the own
// report has no MEM line.
TEST_F(SyntheticHostsTest, RefreshFollowsTheRealNodesStatus) {
  hosts.SeedTestHosts(2);
  SyntheticHosts::Schedule schedule = hosts.startSchedule();
  ASSERT_EQ(schedule.batch, 1u);  // two hosts over two seconds
  ownReport({{"CpuTemp", 2}});
  hosts.RunOnce(schedule, 2);
  EXPECT_THAT(line("fake-web01-1", "CpuTemp"), ::testing::StartsWith("2 "));
  EXPECT_THAT(line("fake-web01-2", "CpuTemp"), ::testing::StartsWith("0 "));
  EXPECT_THAT(line("fake-web01-1", "MEM"), ::testing::StartsWith("0 "));
  // Now the pool holds three names: the refreshed host gets a latency line.
  EXPECT_NE(line("fake-web01-1", "RTT"), "");
  hosts.RunOnce(schedule, 2);
  EXPECT_THAT(line("fake-web01-2", "CpuTemp"), ::testing::StartsWith("2 "));
}

// The epoch is the time divided by the two-second period. Within one epoch a refresh stores
// identical text under a newer version; the next epoch changes the text.
TEST_F(SyntheticHostsTest, RefreshWithinOneEpochKeepsTheValues) {
  hosts.SeedTestHosts(1);
  SyntheticContext c = hosts.currentContext();
  const int64_t epoch = f.now() / 2;
  ASSERT_TRUE(hosts.refreshFake("fake-web01-1", 1, epoch, c));
  LoadedEntry first = f.store.LoadCanonical("fake-web01-1");
  std::string text = f.codec.Decompress(first.zblob.Bytes());
  ASSERT_TRUE(hosts.refreshFake("fake-web01-1", 1, epoch, c));
  LoadedEntry second = f.store.LoadCanonical("fake-web01-1");
  EXPECT_EQ(f.codec.Decompress(second.zblob.Bytes()), text);
  EXPECT_EQ(second.version, first.version + 1);  // still a newer entry
  ASSERT_TRUE(hosts.refreshFake("fake-web01-1", 1, epoch + 1, c));
  EXPECT_NE(f.codec.Decompress(f.store.LoadCanonical("fake-web01-1").zblob.Bytes()), text);
}

// With three hosts, only the plain numbers 1–3 under the exact prefix are accepted. Zero, out of
// range, empty, signed, trailing junk, another prefix and the node's own name are all refused.
// Refused names store nothing, so the pool stays "self".
TEST_F(SyntheticHostsTest, RefreshSkipsNamesWithoutAHostNumber) {
  for (std::string_view name : {"fake-web01-0", "fake-web01-4", "fake-web01-x", "fake-web01-",
                                "fake-web01--1", "fake-web01-2x", "fake-other-1", "self"}) {
    EXPECT_FALSE(hosts.refreshFake(name, 3, 0, hosts.currentContext())) << name;
  }
  EXPECT_EQ(hosts.hostPool(), std::vector<std::string>{"self"});
  EXPECT_TRUE(hosts.refreshFake("fake-web01-3", 3, 0, hosts.currentContext()));
}

// The host is removed, recorded as removed, and the clock is moved past `rm_skew`. A refresh then
// stores it again and clears the removal record.
TEST_F(SyntheticHostsTest, RefreshRestoresSweptAndRemovedHosts) {
  hosts.SeedTestHosts(1);
  f.store.Remove("fake-web01-1");
  f.store.RemoveRecord("fake-web01-1", "op", "");
  ASSERT_TRUE(f.store.RemovedVersion("fake-web01-1"));
  f.clock.Advance(std::chrono::seconds(f.settings.env().rm_skew + 5));
  ASSERT_TRUE(hosts.refreshFake("fake-web01-1", 1, 0, hosts.currentContext()));
  EXPECT_TRUE(f.store.LoadCanonical("fake-web01-1").found);
  EXPECT_FALSE(f.store.RemovedVersion("fake-web01-1"));
}

// The order is numeric, not textual: fake-web01-10 comes tenth, after fake-web01-9. Twelve hosts
// over two seconds give batches of 6, so two steps bring the cursor back to 0.
TEST_F(SyntheticHostsTest, ScheduleInNaturalOrderSpreadOverThePeriod) {
  hosts.SeedTestHosts(12);
  SyntheticHosts::Schedule schedule = hosts.startSchedule();
  ASSERT_EQ(schedule.names.size(), 12u);
  EXPECT_EQ(schedule.names[1], "fake-web01-2");
  EXPECT_EQ(schedule.names[9], "fake-web01-10");
  EXPECT_EQ(schedule.batch, 6u);  // 12 hosts over 2 seconds
  // Each step moves the cursor a batch on, wrapping round the list.
  hosts.RunOnce(schedule, 12);
  EXPECT_EQ(schedule.next, 6u);
  hosts.RunOnce(schedule, 12);
  EXPECT_EQ(schedule.next, 0u);
}

// One thousand hosts over 60 seconds give 1000 / 60, rounded down to 16.
TEST(SyntheticScheduleTest, DefaultPeriodBatch) {
  StoreFixture f;  // default period: 60 s
  SyntheticHosts hosts{SyntheticHostDeps{f.store, f.codec, f.settings, f.clock,
                                         [] { return kThresholds; }, std::string(kPrefix)}};
  hosts.SeedTestHosts(1000);
  EXPECT_EQ(hosts.startSchedule().batch, 16u);
}

// With an empty schedule, `FakeHostRefresh` returns without ever calling the clock's sleep.
TEST_F(SyntheticHostsTest, RefreshTaskSleepsASecondBetweenSteps) {
  // No synthetic hosts: the task ends at once, without sleeping.
  hosts.FakeHostRefresh(3, hosts.startSchedule(), std::stop_token{});
  EXPECT_EQ(f.clock.sleeps(), 0);

  hosts.SeedTestHosts(4);
  const int64_t seeded_at = f.now();
  SyntheticHosts::Schedule schedule = hosts.startSchedule();
  // The store's sweep deletes every synthetic entry; the refresher stores them again.
  f.store.ClearStaleBlobs(3600);
  ASSERT_EQ(hosts.hostPool(), std::vector<std::string>{"self"});
  // The task runs on its own thread until it sees the stop token. The stop is requested only after
  // four fake sleeps, so each of the four hosts had at least one step.
  std::jthread task(
      [this, schedule](std::stop_token st) { hosts.FakeHostRefresh(4, schedule, st); });
  ASSERT_TRUE(testing::eventually([this] { return f.clock.sleeps() >= 4; }));
  task.request_stop();
  task.join();
  // Every host was stored again after at least one fake second.
  for (int i = 1; i <= 4; ++i) {
    // A version above `seeded_at` shows that the entry was stored again after the fake clock
    // advanced.
    EXPECT_GT(f.store.LoadCanonical(std::string(kPrefix) + std::to_string(i)).version, seeded_at)
        << i;
  }
}

}  // namespace
}  // namespace hivrel
