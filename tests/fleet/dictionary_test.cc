// The seeder's first dictionary in a fleet of real nodes: trained once every host has reported
// recently for ten gate checks in a row (ten minutes), spread to every node, which then reads
// reports compressed with it, and `-get` still prints every report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fleet.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::Fleet;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::WaitUntil;

TEST(DictionaryFleetTest, SeederTrainsADictionaryThatEveryNodeReads) {
  if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
  Fleet f;
  constexpr int kNodes = 4;
  // Node 4 is an external monitor: its report is only what the test puts, so the report
  // republished with the dictionary below is not replaced by its own next watch cycle before
  // every node has been looked at.
  ASSERT_EQ(f.Up(kNodes, {kNodes}).exit_status, 0);
  ASSERT_EQ(f.Start(kNodes, {{"HIVREL_EXTERNAL", "1"}}).exit_status, 0);

  // Every node publishes a report each minute besides its watch cycle (node 4 has none), so
  // the seeder's coverage gate sees every host fresh.
  auto publish = [&] {
    for (int node = 1; node <= kNodes; ++node) {
      std::string name = f.NodeName(node), path = f.dir() + "/put" + std::to_string(node);
      std::ofstream(path) << name << "\t0\tUptime\t" << node << " days\n"
                          << name << "\t0\tLoad\t0.0" << node << " 0.05 0.01\n"
                          << name << "\t1\tDisk /var\t9" << node << "% used\n"
                          << name << "\t0\tMemory\t" << 40 + node << "% of 7.6 GiB\n";
      ProcessResult put = f.Hivrel(node, {"-put", path});
      ASSERT_EQ(put.exit_status, 0) << put.err;
    }
  };
  const std::regex built("dictionary auto-build complete: dict/ ([0-9a-f]{8})\n");
  // The match's pieces point into the log text, which lives only within one look at it.
  std::string dict_id;
  auto next_publish = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= next_publish) {
          publish();
          next_publish += seconds(50);
        }
        std::string log = f.Log(1);
        std::smatch id;
        if (!std::regex_search(log, id, built)) return false;
        dict_id = id[1].str();
        return true;
      },
      seconds(900), seconds(2)))
      << f.Log(1);
  const std::string dict_key = "dict/" + dict_id;

  // Every node holds the dictionary entry.
  for (int node = 1; node <= kNodes; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return f.Probe(node, {"dump", "127.0.0.1"}).out.find(dict_key + "\t") !=
                 std::string::npos;
        },
        seconds(60)));
  }

  // Node 4's report, published again one version newer and compressed with the dictionary,
  // reaches every node: each one stores only a report it could decode.
  const std::string host = f.NodeName(kNodes);
  ProcessResult redict = f.Probe(2, {"redict", "127.0.0.1", host, "dict.check"});
  ASSERT_EQ(redict.exit_status, 0) << redict.err;
  const std::string line = host + "\t0\tdict.check\tok\n";
  const std::regex with_dict("(^|\n)" + host + "\t[0-9]+\t" + dict_id + "\n");
  for (int node = 1; node <= kNodes; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    std::string dump, get;
    EXPECT_TRUE(WaitUntil(
        [&] {
          dump = f.Probe(node, {"dump", "127.0.0.1"}).out;
          get = f.Hivrel(node, {"-get", "."}).out;
          return std::regex_search(dump, with_dict) && get.find(line) != std::string::npos;
        },
        seconds(60)))
        << "store:\n"
        << dump << "-get:\n"
        << get << "log:\n"
        << f.Log(node);
    // The other reports are still printed too.
    std::set<std::string> listed = f.ListedHosts(node);
    for (int other = 1; other <= kNodes; ++other) EXPECT_TRUE(listed.contains(f.NodeName(other)));
  }
}

}  // namespace
}  // namespace hivrel
