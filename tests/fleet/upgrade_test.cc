// Fleet upgrades on real nodes. With a binary key on every node, a build labelled newer but
// signed with another binary key is refused as it arrives and never asked for again, and a
// genuine newer build put over one node's executable by hand then restarts that node in place,
// reaches the others through the store and restarts each of them in place too. Without a
// binary key nothing is published or kept, and only the node whose file was replaced restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using ::testing::ContainsRegex;
using testing::countOf;
using ::testing::ElementsAre;
using testing::EnvVars;
using testing::Fleet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::WaitUntil;

const std::string kNextBinary = HIVREL_NEXT_BINARY;
const std::string kOffLine = "Fleet upgrades off: no binary key (set HIVREL_BIN_KEY_FILE)\n";
// The piece "hivrel version " and the version, joined by one more space.
const std::string kVersionLine = "hivrel version  ";
const std::string kFleetBinKey = "3f0c9a5e71d24b68a0e5c3d2f1b4a6978c1e2d3f4a5b6c7d8e9f0a1b2c3d4e5f";
const std::string kOtherBinKey = "c4d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1";
// The local check runs every 30 s and a restart waits up to 29 s; a build that comes through
// the store first waits for the replaced node's restart, the gossip and the upgrade check.
constexpr seconds kLocalRestart(100);
constexpr seconds kFleetRestart(240);

// The versions a node logged as it started: one per start, restarts included.
std::vector<int64_t> startedVersions(const std::string& log) {
  std::vector<int64_t> versions;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kVersionLine)) {
      versions.push_back(std::stoll(line.substr(kVersionLine.size())));
    }
  }
  return versions;
}

using Deadline = std::chrono::steady_clock::time_point;

// What is left of `until`, so that waits for several nodes share one deadline.
std::chrono::milliseconds left(Deadline until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now()));
}

// The names in `dir` apart from the fleet's own "log" and "pid".
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name != "log" && name != "pid") names.insert(name);
  }
  return names;
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
    fleet_.emplace();
  }

  // Brings up `size` nodes; with `bin_key`, every node is given the fleet's binary key in a
  // file of the fleet's directory, which exists only once the fleet is set up. Records the
  // running version and each node's process id.
  void up(int size, bool bin_key) {
    Fleet& f = *fleet_;
    EnvVars env = {{"HIVREL_UPGRADE_INTERVAL", "5"}};
    std::vector<int> held;
    if (bin_key) {
      env["HIVREL_BIN_KEY_FILE"] = f.dir() + "/bin.key";
      for (int node = 1; node <= size; ++node) held.push_back(node);
    }
    ProcessResult r = f.Up(size, held, env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    if (bin_key) {
      writeKey(f.dir() + "/bin.key", kFleetBinKey);
      for (int node = 1; node <= size; ++node) {
        r = f.Start(node);
        ASSERT_EQ(r.exit_status, 0) << r.err;
      }
    }
    const std::vector<int64_t> started = startedVersions(f.Log(1));
    ASSERT_EQ(started.size(), 1u) << f.Log(1);
    v_ = started[0];
    // A build of one target alone leaves the other's version behind.
    ProcessResult next = f.Exec(1, {kNextBinary, "-get", "^$"});
    ASSERT_THAT(startedVersions(next.err), ElementsAre(v_ + 1))
        << "hivrel_next is not one version above hivrel: build both (the upgrade_fleet_test "
           "target does)";
    for (int node = 1; node <= size; ++node) {
      std::optional<pid_t> pid = f.Pid(node);
      ASSERT_TRUE(pid) << "node " << node;
      pids_[node] = *pid;
    }
  }

  static void writeKey(const std::string& path, const std::string& key) {
    std::ofstream(path) << key << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  // Puts the next build over the node's executable as an operator would: a running executable
  // cannot be written, so a copy beside it is renamed over it.
  void replaceByHand(int node) {
    const std::string dir = fleet_->NodeDir(node);
    std::filesystem::copy_file(kNextBinary, dir + "/.hivrel.new");
    std::filesystem::permissions(dir + "/.hivrel.new", std::filesystem::perms(0755));
    std::filesystem::rename(dir + "/.hivrel.new", dir + "/hivrel");
  }

  // The version the node states in its own report ("Hivrel.Version"), as its get service
  // prints it; empty when -get fails or prints no such line.
  std::string reportedVersion(int node) {
    const std::string host = fleet_->NodeName(node);
    ProcessResult get = fleet_->Hivrel(node, {"-get", "^" + host + "$"});
    std::istringstream in(get.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(host + "\t") && line.find("\tHivrel.Version\t") != std::string::npos) {
        return line.substr(line.rfind('\t') + 1);
      }
    }
    return "";
  }

  // Waits until the node has restarted once, into `version`, and says so in its report; then
  // it must still be the process `pid`.
  ::testing::AssertionResult restartedInto(int node, int64_t before, pid_t pid, Deadline until) {
    const int64_t after = before + 1;
    bool restarted = WaitUntil(
        [&] {
          return startedVersions(fleet_->Log(node)).size() == 2 &&
                 reportedVersion(node) == std::to_string(after);
        },
        left(until), std::chrono::milliseconds(500));
    std::vector<int64_t> started = startedVersions(fleet_->Log(node));
    if (!restarted || started != std::vector<int64_t>{before, after}) {
      return ::testing::AssertionFailure()
             << "node " << node << " did not restart into " << after << " in time; it reports \""
             << reportedVersion(node) << "\"; log:\n"
             << fleet_->Log(node);
    }
    std::optional<pid_t> now = fleet_->Pid(node);
    if (now != pid) {
      return ::testing::AssertionFailure()
             << "node " << node << " runs as pid " << (now ? std::to_string(*now) : "none")
             << ", not " << pid << " as before its restart";
    }
    return ::testing::AssertionSuccess();
  }

  // The "bin/" keys the node's store holds, with their versions.
  std::map<std::string, int64_t> binKeys(int node) {
    std::map<std::string, int64_t> bins;
    for (const auto& [key, version] : fleet_->StoredVersions(node)) {
      if (key.starts_with("bin/")) bins[key] = version;
    }
    return bins;
  }

  std::string restartingLine(int node) {
    // The local time, then "Restarting" and the path.
    return "\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Restarting " +
           fleet_->NodeDir(node) + "/hivrel\n";
  }

  std::optional<Fleet> fleet_;
  int64_t v_ = 0;  // the fleet's version at start
  std::map<int, pid_t> pids_;
};

TEST_F(UpgradeTest, AForgedBuildIsRefusedAndANewerBuildPutOnOneNodeStillRestartsEveryNode) {
  Fleet& f = *fleet_;
  ASSERT_NO_FATAL_FAILURE(up(3, true));
  const int64_t v = v_;
  // Every node publishes its running build.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return binKeys(1) == std::map<std::string, int64_t>{{"bin/hivrel", v}};
      },
      seconds(30)))
      << f.Log(1);

  // A build labelled newer than the genuine one to come, signed with another binary key (the
  // network tag is right), offered to every node: each refuses it as it arrives and keeps its
  // own entry, so nothing hides the genuine build below it.
  const int64_t forged = v + 5;
  const std::string other_key = f.dir() + "/other.key";
  writeKey(other_key, kOtherBinKey);
  const std::vector<std::string> offer = {
      "bin", "127.0.0.1", "hivrel", std::to_string(forged), kNextBinary, other_key};
  const std::string refused =
      "Binary signature verification failed for \"bin/hivrel\" at version " +
      std::to_string(forged) + " from 127.0.0.1:";
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    ProcessResult probe = f.Probe(node, offer);
    ASSERT_EQ(probe.exit_status, 0) << probe.err;
    EXPECT_EQ(countOf(f.Log(node), refused), 1u) << f.Log(node);
    EXPECT_EQ(binKeys(node), (std::map<std::string, int64_t>{{"bin/hivrel", v}}));
  }
  // Offered again, it is not asked for, so not checked again.
  ProcessResult again = f.Probe(3, offer);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(countOf(f.Log(3), refused), 1u) << f.Log(3);

  replaceByHand(1);
  const Deadline restarted = std::chrono::steady_clock::now() + kFleetRestart;
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_TRUE(restartedInto(node, v, pids_[node], restarted));
    const std::string log = f.Log(node);
    EXPECT_THAT(log, ContainsRegex(restartingLine(node)));
    EXPECT_THAT(log, Not(HasSubstr(kOffLine)));
    const std::string downloading = "Downloading " + f.NodeDir(node) + "/hivrel." +
                                    std::to_string(v + 1) + " from version " + std::to_string(v) +
                                    " to version " + std::to_string(v + 1) + "\n";
    if (node == 1) {
      EXPECT_THAT(log, Not(HasSubstr("Downloading")));
    } else {
      EXPECT_THAT(log, HasSubstr(downloading));
    }
    EXPECT_EQ(filesIn(f.NodeDir(node)), std::set<std::string>{"hivrel"});
  }
}

TEST_F(UpgradeTest, WithoutABinaryKeyNothingIsPublishedAndOnlyTheReplacedNodeRestarts) {
  Fleet& f = *fleet_;
  ASSERT_NO_FATAL_FAILURE(up(3, false));
  const int64_t v = v_;
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    // The off line comes where the upgrade task would have published the build.
    EXPECT_TRUE(WaitUntil([&] { return countOf(f.Log(node), kOffLine) == 1; }, seconds(30)))
        << f.Log(node);
    EXPECT_THAT(binKeys(node), ::testing::IsEmpty());
  }

  // A node without the key keeps no build, not even one signed with the fleet's key.
  const std::string fleet_key = f.dir() + "/bin.key";
  writeKey(fleet_key, kFleetBinKey);
  ProcessResult probe =
      f.Probe(3, {"bin", "127.0.0.1", "hivrel", std::to_string(v + 1), kNextBinary, fleet_key});
  ASSERT_EQ(probe.exit_status, 0) << probe.err;
  EXPECT_THAT(binKeys(3), ::testing::IsEmpty());

  replaceByHand(2);
  EXPECT_TRUE(restartedInto(2, v, pids_[2], std::chrono::steady_clock::now() + kLocalRestart));
  EXPECT_THAT(f.Log(2), ContainsRegex(restartingLine(2)));
  // The new process settles its executable and again stays off the store.
  EXPECT_TRUE(WaitUntil([&] { return countOf(f.Log(2), kOffLine) == 2; }, seconds(30))) << f.Log(2);
  for (int node : {1, 2, 3}) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_THAT(binKeys(node), ::testing::IsEmpty());
    EXPECT_THAT(f.Log(node), Not(HasSubstr("Downloading")));
    if (node == 2) continue;
    EXPECT_EQ(f.Pid(node), pids_[node]);
    EXPECT_THAT(startedVersions(f.Log(node)), ElementsAre(v));
    EXPECT_EQ(reportedVersion(node), std::to_string(v));
  }
}

}  // namespace
}  // namespace hivrel
