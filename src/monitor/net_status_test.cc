/*
 * Tests the interface statistics end to end: netIfaceMap's filtering and address texts,
 * ComputeNetStats's deltas and rates, the three report texts, and InterfaceSampler across
 * successive calls. The sampler tests change the fixture's counters, interface list and fake clock
 * between calls to NetStatus, so each expectation depends on the sample the call before it left
 * behind.
 */
#include "monitor/net_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_host_metrics.h"

namespace hivrel {
namespace {

using ::testing::ElementsAre;

TEST(NetIfaceMapTest, LoopbackLeftOutIPv4SortedMacText) {
  InterfaceLister list = [] {
    return std::vector<NetInterface>{
        {.name = "lo",
         .up = true,
         .hardware_addr = {},
         .addresses = {{127, 0, 0, 1}},
         .loopback = true},
        {.name = "eth0",
         .up = true,
         .hardware_addr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
         .addresses = {{192, 168, 1, 9},
                       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                       {10, 0, 0, 20},
                       {10, 0, 0, 3}},
         .loopback = false},
        {.name = "tun0", .up = false, .hardware_addr = {}, .addresses = {}, .loopback = false},
    };
  };
  std::optional<std::map<std::string, NetIface>> map = netIfaceMap(list);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("eth0").MAC, "00:1a:2b:3c:4d:5e");
  EXPECT_THAT(map->at("eth0").IPs, ElementsAre("10.0.0.20", "10.0.0.3", "192.168.1.9"));
  EXPECT_EQ(map->at("tun0").MAC, "");
  EXPECT_TRUE(map->at("tun0").IPs.empty());

  // A lister that fails gives no map at all, not an empty one.
  EXPECT_FALSE(netIfaceMap([]() -> Result<std::vector<NetInterface>> { return Error("x"); }));
}

// Traced over 2 s: eth0 gains 2048 received, so 1024/s. eth1's received counter fell from 5000 to
// 4000, so it counts 0, while sent rose by 512, so 256/s. new0 has no previous entry, so it gets
// zeros. "gone" is only in previous and yields no entry, which leaves three entries in name order.
TEST(ComputeNetStatsTest, DeltasAndRates) {
  std::map<std::string, NetCounters> previous = {
      {"eth0", {1000, 500}}, {"eth1", {5000, 100}}, {"gone", {1, 1}}};
  std::map<std::string, NetCounters> current = {
      {"eth0", {3048, 500}},   // 2048 in
      {"eth1", {4000, 612}},   // received counter went backwards: 0; 512 out
      {"new0", {9999, 9999}},  // first seen: nothing yet
  };
  std::vector<NetStat> stats = ComputeNetStats(previous, current, 2);
  ASSERT_EQ(stats.size(), 3u);
  struct Want {
    const char* name;
    uint64_t rx, tx;
    double rate_rx, rate_tx;
  } want[] = {{"eth0", 2048, 0, 1024, 0}, {"eth1", 0, 512, 0, 256}, {"new0", 0, 0, 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stats[i].Name, want[i].name);
    EXPECT_EQ(stats[i].DeltaRx, want[i].rx) << want[i].name;
    EXPECT_EQ(stats[i].DeltaTx, want[i].tx) << want[i].name;
    // Exact comparison of doubles holds here because 1024 and 256 are exact binary values.
    EXPECT_EQ(stats[i].RateRx, want[i].rate_rx) << want[i].name;
    EXPECT_EQ(stats[i].RateTx, want[i].rate_tx) << want[i].name;
  }
}

// Addresses follow a colon, joined by commas, and the MAC follows in brackets after a space; each
// part is left out when empty.
TEST(NetTextTest, InterfaceString) {
  EXPECT_EQ(InterfaceString("eth0", "aa:bb:cc:dd:ee:ff", {"10.0.0.3", "10.0.0.4"}),
            "eth0:10.0.0.3,10.0.0.4 [aa:bb:cc:dd:ee:ff]");
  EXPECT_EQ(InterfaceString("eth0", "", {"10.0.0.3"}), "eth0:10.0.0.3");
  EXPECT_EQ(InterfaceString("wg0", "aa:bb:cc:dd:ee:ff", {}), "wg0 [aa:bb:cc:dd:ee:ff]");
  EXPECT_EQ(InterfaceString("tun0", "", {}), "tun0");
}

// Only the fields the text formatters read in these expectations are set; MAC and IPs stay empty.
NetStat stat(std::string name, uint64_t rx, uint64_t tx, double rate_rx, double rate_tx) {
  return NetStat{
      .Name = std::move(name), .DeltaRx = rx, .DeltaTx = tx, .RateRx = rate_rx, .RateTx = rate_tx};
}

// eth2 has all-zero deltas and rates, so it appears in neither text. The delta total 2048+1024
// prints as "3KB", and the rate 34.13 prints with one decimal as "34.1B/s".
TEST(NetTextTest, TrafficAndRates) {
  std::vector<NetStat> two = {stat("eth0", 2048, 0, 34.13, 0), stat("eth1", 1024, 0, 0, 0),
                              stat("eth2", 0, 0, 0, 0)};
  EXPECT_EQ(FormatNetDelta(two),
            "Total: 3KB in / 0B out | eth0: 2KB in / 0B out | eth1: 1KB in / 0B out");
  // An interface takes part in the rate text by its rates, not its deltas.
  EXPECT_EQ(FormatNetRate(two), "Total: 34.1B/s in / 0B/s out | eth0: 34.1B/s in / 0B/s out");

  // With nothing moved, and with no interfaces at all, only the zero Total part is left.
  std::vector<NetStat> idle = {stat("eth0", 0, 0, 0, 0)};
  EXPECT_EQ(FormatNetDelta(idle), "Total: 0B in / 0B out");
  EXPECT_EQ(FormatNetRate(idle), "Total: 0B/s in / 0B/s out");
  EXPECT_EQ(FormatNetDelta({}), "Total: 0B in / 0B out");

  // A whole multiple of a unit prints bare ("1MB" for 1048576), otherwise with one decimal: the
  // total 1536+1048576 = 1050112 gives "1.0MB", and 2048.5 B/s gives "2.0KB/s". eth0's 0.5 B/s
  // shows as "0B/s" but still keeps eth0 in the rate text.
  std::vector<NetStat> sent = {stat("eth0", 0, 1536, 0, 0.5), stat("eth1", 1, 1048576, 10, 2048)};
  EXPECT_EQ(FormatNetDelta(sent),
            "Total: 1B in / 1.0MB out | eth0: 0B in / 1.5KB out | eth1: 1B in / 1MB out");
  EXPECT_EQ(
      FormatNetRate(sent),
      "Total: 10B/s in / 2.0KB/s out | eth0: 0B/s in / 0B/s out | eth1: 10B/s in / 2KB/s out");
}

struct InterfaceSamplerTest : ::testing::Test {
  // "lo" carries traffic here so that the tests show it never reaches the stats.
  void counters(uint64_t eth0_rx, uint64_t eth0_tx) {
    metrics.net_counters = std::vector<NetIOCounters>{{"lo", 50, 50}, {"eth0", eth0_rx, eth0_tx}};
  }

  testing::FakeClock clock;
  testing::FakeHostMetrics metrics;
  // The sampler's lister returns this member by value on each call, so a test can swap the list or
  // an error in between calls.
  Result<std::vector<NetInterface>> interfaces =
      std::vector<NetInterface>{{.name = "lo",
                                 .up = true,
                                 .hardware_addr = {},
                                 .addresses = {{127, 0, 0, 1}},
                                 .loopback = true},
                                {.name = "eth0",
                                 .up = true,
                                 .hardware_addr = {1, 2, 3, 4, 5, 6},
                                 .addresses = {{10, 0, 0, 5}}}};
  // Declared last, so the clock, metrics and interfaces it refers to are constructed before it.
  InterfaceSampler sampler{metrics, [this] { return interfaces; }, clock};
};

// 6144 bytes over 60 s gives the rate 102.4/s.
TEST_F(InterfaceSamplerTest, FirstCallPrimesThenEachCallCountsFromTheLast) {
  counters(1000, 1000);
  EXPECT_TRUE(sampler.NetStatus().empty());

  clock.Advance(std::chrono::seconds(60));
  counters(1000 + 6144, 1000);
  std::vector<NetStat> stats = sampler.NetStatus();
  ASSERT_EQ(stats.size(), 1u);  // loopback never appears
  EXPECT_EQ(stats[0].Name, "eth0");
  EXPECT_EQ(stats[0].MAC, "01:02:03:04:05:06");
  EXPECT_THAT(stats[0].IPs, ElementsAre("10.0.0.5"));
  EXPECT_EQ(stats[0].DeltaRx, 6144u);
  EXPECT_EQ(stats[0].RateRx, 6144.0 / 60);

  // No time passed: the elapsed time counts as a millisecond.
  counters(1000 + 6144 + 10, 1000);
  // The previous call's sample became the new baseline, so the delta is 10, not 6154.
  stats = sampler.NetStatus();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].DeltaRx, 10u);
  EXPECT_EQ(stats[0].RateRx, 10 / 0.001);
}

// A failed reading, whether of the counters or of the interface list, returns nothing and leaves
// the earlier sample as the baseline.
TEST_F(InterfaceSamplerTest, FailedReadingsKeepThePreviousSample) {
  counters(1000, 1000);
  EXPECT_TRUE(sampler.NetStatus().empty());

  clock.Advance(std::chrono::seconds(30));
  metrics.net_counters = Error("open /proc/net/dev: no such file");
  EXPECT_TRUE(sampler.NetStatus().empty());

  counters(2000, 1500);
  // The counters read fine here, but the failed interface list still makes the call return empty.
  interfaces = Error("getifaddrs: out of memory");
  EXPECT_TRUE(sampler.NetStatus().empty());

  // Both failures left the first sample in place: the traffic counts from it.
  clock.Advance(std::chrono::seconds(30));
  interfaces = std::vector<NetInterface>{{.name = "eth0", .up = true}};
  std::vector<NetStat> stats = sampler.NetStatus();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].DeltaRx, 1000u);
  EXPECT_EQ(stats[0].DeltaTx, 500u);
  // Both 30-second advances count, so the interval is 60 s from the first sample: 1000 received
  // and 500 sent.
  EXPECT_EQ(stats[0].RateTx, 500.0 / 60);
  // The replacement list gives eth0 no hardware address.
  EXPECT_EQ(stats[0].MAC, "");
}

}  // namespace
}  // namespace hivrel
