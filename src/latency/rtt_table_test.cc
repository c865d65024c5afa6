#include "latency/rtt_table.h"

#include <gtest/gtest.h>

#include <map>

#include "latency/rtt_code.h"
#include "report/report.h"
#include "testing/fake_clock.h"

namespace hivrel {
namespace {

using std::chrono::seconds;

class RTTTableTest : public ::testing::Test {
 protected:
  // Microseconds that give exactly `code`.
  static double usOf(uint8_t code) { return CodeMs(code) * 1000; }
  // The "RTT" line, or empty.
  std::optional<Line> line() {
    Report r;
    table.ReportRTT(r, "self");
    if (r.page().empty()) return std::nullopt;
    return r.page()[0];
  }

  testing::FakeClock clock;
  std::map<std::string, std::string> env;
  RTTTable table{clock,
                 [this](std::string_view name) -> std::optional<std::string> {
                   auto it = env.find(std::string(name));
                   if (it == env.end()) return std::nullopt;
                   return it->second;
                 },
                 600, 120};
};

TEST_F(RTTTableTest, TopDecileMean) {
  for (int i = 0; i < 18; ++i) table.RecordRTT("web01", usOf(100));
  table.RecordRTT("web01", usOf(200));
  table.RecordRTT("web01", usOf(200));
  EXPECT_EQ(line()->Value, "C8 web01:C8");  // the two highest of twenty
  table.RecordRTT("web01", usOf(100));
  EXPECT_EQ(line()->Value, "A7 web01:A7");  // (200 + 200 + 100 + 1) / 3 = 167
  EXPECT_EQ(table.RTTStats().peers, 1);
  EXPECT_EQ(table.RTTStats().samples, 21);
}

TEST_F(RTTTableTest, FailuresFlapsAndTheirWindow) {
  for (int i = 0; i < 10; ++i) table.RecordRTT("web01", usOf(100));
  clock.Advance(seconds(10));
  table.RecordFlap("web01", kCodeConnectFailed);
  table.RecordFlap("web01", 7);  // not a failure code: ignored
  clock.Advance(seconds(30));
  EXPECT_EQ(line()->Value, "FE web01:FE");
  table.RecordFlap("web01", kCodeSessionFailed);
  EXPECT_EQ(line()->Value, "FF web01:FF");  // two within 120 s
  clock.Advance(seconds(121));
  table.RecordRTT("web01", usOf(100));
  EXPECT_EQ(line()->Value, "64 web01:64");  // the good samples again

  // A spike counts towards FLAP with a failure, but alone changes nothing.
  table.RecordRTT("db07", usOf(100));
  table.RecordRTT("db07", 2'000'000);               // 2 s: at least hard
  EXPECT_EQ(line()->Value, "EB db07:EB web01:64");  // the top tenth of two samples is the spike
  table.RecordFlap("db07", kCodeSessionFailed);
  EXPECT_EQ(ParseRTTValue(line()->Value).head, kCodeFlap);
}

TEST_F(RTTTableTest, StatusFollowsTheLatestOutboundEventAndTheThresholdsOfNow) {
  table.RecordRTT("fast", usOf(120));
  EXPECT_EQ(line()->Status, 0);
  EXPECT_EQ(line()->Host, "self");
  EXPECT_EQ(line()->Test, "RTT");
  clock.Advance(seconds(1));
  table.RecordFlap("gone", kCodeConnectFailed);
  EXPECT_EQ(line()->Status, 2);  // the latest attempt found no connection
  EXPECT_EQ(line()->Value, "FE gone:FE fast:78");
  clock.Advance(seconds(1));
  table.RecordRTT("fast", usOf(120));
  EXPECT_EQ(line()->Status, 0);     // a failure of one peer alone does not raise it
  env["HIVREL_RTT_CRIT_MS"] = "1";  // read at each use
  EXPECT_EQ(line()->Status, 2);
  EXPECT_EQ(table.rttThresholds().crit, 113);
}

TEST_F(RTTTableTest, PeersAgeOutAndTheTableStaysBounded) {
  for (size_t i = 0; i < kMaxRTTPeers; ++i) {
    table.RecordRTT("h" + std::to_string(i), usOf(100));
    clock.Advance(seconds(1));
  }
  table.RecordRTT("newcomer", usOf(100));  // the least recently measured peer makes room
  ParsedRTT p = ParseRTTValue(line()->Value);
  EXPECT_EQ(p.pairs.size(), kMaxRTTPeers);
  EXPECT_EQ(std::count(p.pairs.begin(), p.pairs.end(), RTTPair{"h0", 100}), 0);
  EXPECT_EQ(std::count(p.pairs.begin(), p.pairs.end(), RTTPair{"newcomer", 100}), 1);

  // Now h1 was measured 601 s ago and h2 600 s ago: only a peer past 600 s is dropped.
  clock.Advance(seconds(474));
  table.RecordRTTInbound("newcomer", usOf(90));
  p = ParseRTTValue(line()->Value);
  EXPECT_EQ(std::count(p.pairs.begin(), p.pairs.end(), RTTPair{"h1", 100}), 0);
  EXPECT_EQ(std::count(p.pairs.begin(), p.pairs.end(), RTTPair{"h2", 100}), 1);
  EXPECT_EQ(table.RTTStats().peers, static_cast<int64_t>(p.pairs.size()));
  clock.Advance(seconds(1000));
  EXPECT_FALSE(line().has_value());  // nothing fresh: no line at all
  EXPECT_EQ(table.RTTStats().peers, 0);
}

}  // namespace
}  // namespace hivrel
