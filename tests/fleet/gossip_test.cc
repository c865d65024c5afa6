// The gossip across fleets of real nodes: every report reaches every node; a node named late by
// the seeder takes the new name and its old one leaves the fleet until a host reports under it
// again; unreachable hosts leave the dial sets, the seeder never; nodes dialling each other at
// once count no failure; a peer that cannot sign gets nothing stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "fleet.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::countOf;
using testing::EnvVars;
using testing::Fleet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::WaitUntil;

class GossipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
    fleet_.emplace();
  }

  // Publishes `report` as node `node`'s own through its put service.
  void put(int node, const std::string& report) {
    std::string path = fleet_->dir() + "/put" + std::to_string(node);
    std::ofstream(path) << report;
    ProcessResult r = fleet_->Hivrel(node, {"-put", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // Kills the node's daemon outright and waits until it is gone.
  void kill9(int node) {
    std::optional<pid_t> pid = fleet_->Pid(node);
    ASSERT_TRUE(pid);
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !fleet_->Pid(node); }, seconds(10)));
  }

  std::optional<Fleet> fleet_;
};

TEST_F(GossipTest, SeederAndFiveNodesConverge) {
  Fleet& f = *fleet_;
  ProcessResult up = f.Up(6);
  ASSERT_EQ(up.exit_status, 0) << up.err;
  EXPECT_TRUE(f.WaitForHosts({1, 2, 3, 4, 5, 6}, f.NodeNames({1, 2, 3, 4, 5, 6}), seconds(60)));
}

// Node 3 starts while the seeder is away, so it runs under its host name; the seeder knows its
// address by another name, which node 3 takes when the name retry reaches the seeder. Its old
// name is then removed fleet-wide by a removal record (the others keep the old entry, marked
// removed), which stands while nothing reports under the old name and is cancelled everywhere
// once a report under it arrives after the skew margin.
TEST_F(GossipTest, LateSeederRenamesANodeAndTheOldNameIsRemovedUntilItReportsAgain) {
  Fleet& f = *fleet_;
  const std::string old_name = f.NodeName(3), new_name = f.name() + "-db";
  const std::string removal = "rm/" + old_name;
  constexpr int kSkew = 10;
  // Re-registration would ask the seeder as soon as a peer refuses node 3, and rename it
  // before its old name has spread; the retry alone leaves half a minute.
  ProcessResult up = f.Up(4, {1},
                          {{"HIVREL_SYNC_TARGET", "1"},
                           {"HIVREL_SEEDER_WAIT", "disabled"},
                           {"HIVREL_RM_SKEW", std::to_string(kSkew)},
                           {"HIVREL_REREG_INTERVAL", "0"},
                           {"FLEET_ALIAS", "3=" + new_name}});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  for (int node : {2, 3, 4}) {
    EXPECT_THAT(f.Log(node), HasSubstr("Proceeding with local hostname  " + f.NodeName(node)));
  }
  // The seeder comes once the name retry's first attempt has failed too, so the next one is
  // half a minute away; without its gate the seeder serves node 3 before naming it, so the old
  // name spreads first.
  const std::string unreachable = "Could not reach the seeder by its address";
  ASSERT_TRUE(WaitUntil([&] { return countOf(f.Log(3), unreachable) >= 2; }, seconds(20)));
  ASSERT_EQ(f.Start(1, {{"HIVREL_NETGATE", "0"}}).exit_status, 0);
  ASSERT_TRUE(f.WaitForHostKeys({1, 2, 4}, f.NodeNames({1, 2, 3, 4}), seconds(25)))
      << "the old name did not spread before the rename";

  std::set<std::string> renamed = f.NodeNames({1, 2, 4});
  renamed.insert(new_name);
  ASSERT_TRUE(f.WaitForHostKeys({3}, renamed, seconds(120)));
  EXPECT_THAT(f.Log(3), HasSubstr("Resolved name:  " + old_name + "  ->  " + new_name + "\n"));
  for (int node : {2, 4}) EXPECT_THAT(f.Log(node), Not(HasSubstr("Resolved name:")));
  const int64_t removed_at = f.StoredVersions(3)[removal];
  ASSERT_GT(removed_at, 0);
  auto removal_version = [&](int node) { return f.StoredVersions(node)[removal]; };
  for (int node : {1, 2, 4}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return removal_version(node) == removed_at && f.StoredVersions(node).contains(new_name);
        },
        seconds(30)));
  }

  // Past the margin, with nothing reporting under the old name, the removal stands.
  EXPECT_FALSE(WaitUntil(
      [&] {
        for (int node : {1, 2, 3, 4}) {
          if (removal_version(node) != removed_at) return true;
        }
        return false;
      },
      seconds(2 * kSkew), seconds(1)));
  EXPECT_THAT(f.Log(2), Not(HasSubstr("Removal canceled")));

  // Node 3 comes back under its host name while the seeder is away (or the seeder would name
  // it again), and reports under it. Its store is empty, so only its gate being open lets the
  // others' sessions in.
  ASSERT_EQ(f.Stop(1).exit_status, 0);
  ASSERT_EQ(f.Stop(3).exit_status, 0);
  ASSERT_EQ(f.Start(3, {{"HIVREL_NETGATE", "0"}}).exit_status, 0);
  const int64_t reported_at = f.StoredVersions(3)[old_name];
  ASSERT_GT(reported_at, removed_at + kSkew);
  for (int node : {2, 3, 4}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::map<std::string, int64_t> versions = f.StoredVersions(node);
          return versions[removal] > removed_at && versions[old_name] >= reported_at;
        },
        seconds(60)));
  }
  std::string cancelled = "Removal canceled,  " + old_name + "  reported again";
  EXPECT_GE(countOf(f.Log(2) + f.Log(3) + f.Log(4), cancelled), 1u);
}

// The seeder names itself by its full reverse name while the others know it by its configured
// short one; either way it stays in their dial sets when it is cut off.
TEST_F(GossipTest, UnreachableHostsLeaveTheDialSetsButTheSeederNever) {
  Fleet& f = *fleet_;
  const std::string seeder = f.NodeName(1) + ".lab";
  ASSERT_EQ(f.Up(4, {}, {{"HIVREL_SYNC_TARGET", "1"}, {"FLEET_ALIAS", "1=" + seeder}}).exit_status,
            0);
  std::set<std::string> all = f.NodeNames({2, 3, 4});
  all.insert(seeder);
  ASSERT_TRUE(f.WaitForHosts({1, 2, 3, 4}, all, seconds(60)));
  std::map<int, size_t> offset;
  for (int node : {1, 2, 3}) offset[node] = f.Log(node).size();

  kill9(4);
  const std::string failed = "Could not connect to  " + f.NodeName(4) + " :";
  const std::string removing = "Removing unreachable host  \"" + f.NodeName(4) + "\" :";
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int node : {1, 2, 3}) {
          if (f.Log(node).find(removing, offset[node]) == std::string::npos) return false;
        }
        return true;
      },
      seconds(120), seconds(1)));
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    std::string log = f.Log(node).substr(offset[node]);
    EXPECT_EQ(countOf(log.substr(0, log.find(removing)), failed), 3u);
  }

  // With the seeder gone too, the others keep failing to reach it by its full name, past the
  // third failure, and keep it.
  kill9(1);
  const std::string seeder_failed = "Could not connect to  " + seeder + " :";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return countOf(f.Log(2), seeder_failed) >= 4 && countOf(f.Log(3), seeder_failed) >= 4;
      },
      seconds(120), seconds(1)));
  for (int node : {2, 3}) {
    // Under either of its names.
    EXPECT_THAT(f.Log(node), Not(HasSubstr("Removing unreachable host  \"" + f.NodeName(1))));
  }
}

// Node 2's address is the probe's, which the seeder learns as a host and dials. The probe takes
// each of the seeder's sessions, dials the seeder back while holding it, and closes it past the
// 10 s after which a failed session counts: the seeder must skip the probe's session (its own
// to that address is under way) and put its own session's failure down to the mutual dial.
// Counted as failures, three of them would remove node 2 before the fourth round.
TEST_F(GossipTest, NodesDiallingEachOtherAtOnceCountNoFailure) {
  Fleet& f = *fleet_;
  ASSERT_EQ(f.Up(2, {2}, {{"DEBUG", "qvt417"}, {"HIVREL_SYNC_TARGET", "1"}}).exit_status, 0);
  constexpr size_t kRounds = 4;
  ProcessResult probe = f.Probe(2, {"mutual", f.NodeIp(1), f.NodeName(2), std::to_string(kRounds)});
  const std::string log = f.Log(1);
  EXPECT_EQ(probe.exit_status, 0) << probe.err;
  EXPECT_EQ(countOf(probe.out, ": skipped\n"), kRounds);
  EXPECT_EQ(countOf(log, "<-- " + f.NodeIp(2) + ":"), kRounds + 1);  // and the probe's report
  EXPECT_EQ(countOf(log, " skipped (outbound active)\n"), kRounds);
  EXPECT_EQ(countOf(log, "Removing unreachable host"), 0u);
}

// A peer on node 3's address offers reports that node 2 must refuse: under another network
// key, signed with another key, with a bit flipped, and entry streams of garbage. The same peer
// signing as the fleet does gets its report taken, so the refusals are for the faults alone.
TEST_F(GossipTest, RoguePeerGetsNothingStoredAndTheFleetGoesOn) {
  Fleet& f = *fleet_;
  ASSERT_EQ(f.Up(3, {2}).exit_status, 0);
  ASSERT_EQ(f.Start(2, {{"DEBUG", "qvt417"}}).exit_status, 0);
  ASSERT_TRUE(f.WaitForHosts({1, 2, 3}, f.NodeNames({1, 2, 3}), seconds(60)));
  const std::string target = f.NodeIp(2);
  const std::string from = "from " + f.NodeIp(3) + ":";
  const std::string bad_header = "Invalid entry header from  " + f.NodeIp(3) + ":";

  struct Case {
    std::vector<std::string> args;
    std::string logged;  // by node 2
  };
  const Case cases[] = {
      {{"other-key", target, "rogue-a"}, "Error decompressing version host blob " + from},
      {{"forged", target, "rogue-b", "rogue-c"}, "Invalid blob signature for rogue-"},
      {{"flipped", target, "rogue-d"}, "Invalid blob signature for rogue-d " + from},
      {{"garbage", target, "length"}, bad_header},
      {{"garbage", target, "key"}, bad_header},
      {{"garbage", target, "varint"}, bad_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    size_t before = countOf(f.Log(2), c.logged);
    ProcessResult probe = f.Probe(3, c.args);
    EXPECT_EQ(probe.exit_status, 1) << "node 2 did not break the session off; " << probe.err;
    EXPECT_TRUE(WaitUntil([&] { return countOf(f.Log(2), c.logged) > before; }, seconds(5)));
  }
  ASSERT_TRUE(f.Pid(2));
  // A report for node 3 newer than its own, signed as the fleet signs.
  ProcessResult honest = f.Probe(3, {"honest", target, f.NodeName(3)});
  EXPECT_EQ(honest.exit_status, 0) << honest.err;

  // A later report reaches every node, and nothing of the rogue's came along.
  put(1, f.NodeName(1) + "\t0\tUptime\t2 min\ndb07\t1\tdisk\t91%\n");
  std::set<std::string> hosts = f.NodeNames({1, 2, 3});
  hosts.insert("db07");
  EXPECT_TRUE(f.WaitForHosts({1, 2, 3}, hosts, seconds(60)));
  const std::string honest_line = f.NodeName(3) + "\t0\tUptime\t1 day\n";
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return f.Hivrel(node, {"-get", "."}).out.find(honest_line) != std::string::npos;
        },
        seconds(30)));
  }
}

}  // namespace
}  // namespace hivrel
