// Peers that try to stop a fleet's gossip without signing anything: connections that announce
// a frame and fall silent, sessions that announce the largest entry and stall, and a stranger
// that asks the seeder for a name to be let in everywhere. The nodes' honest sessions go on,
// and only an address that proves the network key is ever admitted by the other nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fleet.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::Fleet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::WaitUntil;

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
    fleet_.emplace();
  }

  std::optional<Fleet> fleet_;
};

// Node 2 is held by 128 connections from node 3's address that announce a 16 MiB version list
// and say no more, reopened as node 2 closes them, and by 3 sessions from node 4's address that
// stall at the header of a 100 MiB entry. A report put on node 1 still reaches node 2.
TEST_F(HostilePeersTest, SilentAndStalledPeersLeaveHonestSessionsWorking) {
  Fleet& f = *fleet_;
  ASSERT_EQ(f.Up(4).exit_status, 0);
  ASSERT_TRUE(f.WaitForHosts({1, 2, 3, 4}, f.NodeNames({1, 2, 3, 4}), seconds(60)));
  const std::string target = f.NodeIp(2);
  ProcessResult frames = f.Probe(3, {"hold", target, "frame", "128", "90"});
  ASSERT_EQ(frames.exit_status, 0) << frames.err;
  ProcessResult entries = f.Probe(4, {"hold", target, "entry", "3", "90"});
  EXPECT_EQ(entries.exit_status, 0) << entries.err;

  const std::string path = f.dir() + "/put1";
  std::ofstream(path) << f.NodeName(1) << "\t0\tUptime\t2 min\n"
                      << f.NodeName(1) << "\t1\tunder-siege\tstill heard\n";
  ProcessResult put = f.Hivrel(1, {"-put", path});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return f.Hivrel(2, {"-get", f.NodeName(1)}).out.find("under-siege") != std::string::npos;
      },
      seconds(40), seconds(1)));
  EXPECT_THAT(f.Log(2), Not(HasSubstr("blob budget exhausted")));
}

// A machine outside the fleet (node 4's address, no node running there) asks the seeder for a
// name. The seeder answers, but neither registers nor announces the name, and node 2 refuses
// the address. Once the same address brings signed data to the seeder, the name is ordinary and
// node 2 lets it in.
TEST_F(HostilePeersTest, AStrangerNamedByTheSeederIsNotAdmittedElsewhere) {
  Fleet& f = *fleet_;
  ASSERT_EQ(f.Up(4, {4}).exit_status, 0);
  ASSERT_TRUE(f.WaitForHosts({1, 2, 3}, f.NodeNames({1, 2, 3}), seconds(60)));
  const std::string stranger = f.NodeName(4);

  ProcessResult named = f.Probe(4, {"name", f.NodeIp(1)});
  ASSERT_EQ(named.exit_status, 0) << named.err;
  EXPECT_EQ(named.out, stranger + "\t" + f.NodeIp(4) + "\n");
  // A session with the seeder that lists only node 3's name hears of node 2, not the stranger.
  ProcessResult told = f.Probe(3, {"announced", f.NodeIp(1), f.NodeName(3)});
  ASSERT_EQ(told.exit_status, 0) << told.err;
  EXPECT_THAT(told.out, HasSubstr(f.NodeName(2) + "\n"));
  EXPECT_THAT(told.out, Not(HasSubstr(stranger)));

  ProcessResult refused = f.Probe(4, {"honest", f.NodeIp(2), stranger});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return f.Log(2).find("Rejecting connection from unknown host  " + f.NodeIp(4)) !=
               std::string::npos;
      },
      seconds(5)));

  // With the key: the seeder admits the address it has just named, and takes its report.
  ProcessResult proved = f.Probe(4, {"honest", f.NodeIp(1), stranger});
  EXPECT_EQ(proved.exit_status, 0) << proved.err;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return f.Probe(4, {"honest", f.NodeIp(2), stranger}).exit_status == 0;
      },
      seconds(60), seconds(1)));
}

}  // namespace
}  // namespace hivrel
