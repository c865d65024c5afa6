// Fleets of real nodes, each in a network namespace of its own on one bridge: what every
// fleet test stands on (names, addresses, reachability, the environment, starts and stops,
// clean removal) and the loopback services of a node inside a fleet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fleet.h"
#include "platform/socket.h"
#include "testing/text.h"

namespace hivrel {
namespace {

using testing::EnvVars;
using testing::Fleet;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::RunProcess;

constexpr auto kDeadline = std::chrono::seconds(10);

// Splits on any whitespace, so "a\n1.2 b\n" gives {"a", "1.2", "b"} and output from several
// commands compares as one sequence.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A process counts as running unless it is gone or a zombie.
bool running(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ") " is taken because the command name in parentheses may itself contain one; the
  // state letter follows it. An empty read finds no parenthesis and so counts as not running.
  size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

std::string netNamespaceOf(const std::string& pid) {
  std::error_code ec;
  // The error_code form gives an empty path on failure, so a process that is gone yields "". The
  // link text names the namespace, so two processes share one exactly when these strings are
  // equal.
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

// NAME=VALUE entries of a process's environment.
std::set<std::string> environOf(pid_t pid) {
  std::string env = testing::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> out;
  for (size_t at = 0, end; at < env.size(); at = end + 1) {
    // Entries are NUL-separated; a last entry without a trailing NUL runs to the end of the text.
    end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    out.insert(env.substr(at, end - at));
  }
  return out;
}

// Running processes whose executable lies under `dir`.
std::vector<pid_t> processesUnder(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    // Only the numeric entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
    // Processes whose exe link cannot be read are skipped. The trailing "/" keeps a sibling
    // directory such as "<dir>2" from matching, and zombies are left out.
    if (!ec && exe.starts_with(dir + "/") && running(std::stoi(pid)))
      pids.push_back(std::stoi(pid));
  }
  return pids;
}

std::set<std::string> hostLinks() {
  std::set<std::string> links;
  std::istringstream in(RunProcess({"ip", "-o", "link", "show"}).out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    // With -o each link is one line whose second word is its name with a colon, as in "eth0:";
    // only whole sets are compared, so the colon does no harm.
    if (w.size() > 1) links.insert(w[1]);
  }
  return links;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
    // The Fleet is made only after the skip check, so a skipped test runs neither orphan cleanup
    // nor down.
    fleet_.emplace();
  }
  // The node's daemon accepts on `port` of its loopback.
  bool listening(int node, int port) {
    // -H drops the header line, so any output is a listening socket on that port.
    return !fleet_->Exec(node, {"ss", "-Hltn", "sport = :" + std::to_string(port)}).out.empty();
  }
  std::optional<Fleet> fleet_;
};

TEST_F(FleetTest, EveryNodeIsAHostOfItsOwn) {
  Fleet& f = *fleet_;
  ProcessResult up = f.Up(6);
  ASSERT_EQ(up.exit_status, 0) << up.err;
  EXPECT_THAT(up.out, HasSubstr("exec 3 build/hivrel -get ."));

  // The test's own namespace is put in first, so a node left in it fails the insert, as do two
  // nodes that share one.
  std::set<std::string> namespaces = {netNamespaceOf("self")};
  for (int node = 1; node <= 6; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    std::optional<pid_t> pid = f.Pid(node);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(namespaces.insert(netNamespaceOf(std::to_string(*pid))).second);
    // The daemon itself runs under the node's name, and so does what exec runs.
    EXPECT_EQ(RunProcess({"nsenter", "-t", std::to_string(*pid), "-u", "hostname"}).out,
              f.NodeName(node) + "\n");
    EXPECT_THAT(f.Log(node), HasSubstr("I am known as:  " + f.NodeName(node) + "\n"));
    std::set<std::string> env = environOf(*pid);
    for (std::string want :
         {"HIVREL_SEEDER=" + f.NodeName(1), "HIVREL_SEEDER_ADDR=" + f.NodeIp(1),
          std::string("HIVREL_GET_SERVER=1"), std::string("HIVREL_SYNC_TARGET=5")}) {
      EXPECT_TRUE(env.contains(want)) << want;
    }

    // Every node's /etc/hosts names the others both ways.
    int other = node % 6 + 1;
    // sh takes the next two arguments as $0 and $1. The expected words are the own host name, then
    // "ip name" from the name lookup and "ip name" from the address lookup.
    ProcessResult seen = f.Exec(node, {"sh", "-c", "hostname && getent hosts $0 && getent hosts $1",
                                       f.NodeName(other), f.NodeIp(other)});
    EXPECT_EQ(words(seen.out),
              (std::vector<std::string>{f.NodeName(node), f.NodeIp(other), f.NodeName(other),
                                        f.NodeIp(other), f.NodeName(other)}))
        << seen.err;
  }
  // The seeder took its name from the reverse lookup of its own address.
  EXPECT_THAT(f.Log(1), Not(HasSubstr("Keeping hostname identity")));
  EXPECT_THAT(f.Log(1), Not(HasSubstr("Proceeding with local hostname")));
}

TEST_F(FleetTest, NodesReachTheSeederOverTheBridge) {
  Fleet& f = *fleet_;
  ASSERT_EQ(f.Up(4).exit_status, 0);
  // Set to an error first, so a lambda that stops before assigning still gives a message to print.
  Result<TcpListener> listener = Error("not made");
  // Port 0 lets the kernel choose; the nodes dial the port the listener reports.
  f.InNamespace(1, [&] { listener = ListenTcp(f.NodeIp(1), 0); });
  ASSERT_TRUE(listener) << listener.error().message();
  for (int node = 2; node <= 4; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    Result<TcpConnection> out = Error("not made");
    f.InNamespace(node, [&] {
      out = ConnectTcp(f.NodeIp(1), listener->local.port, std::chrono::seconds(2));
    });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->local.ip, f.NodeIp(node));
    Result<TcpConnection> in = listener->Accept();
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->remote.ip, f.NodeIp(node));
  }
}

TEST_F(FleetTest, NodesGetTheFleetSettingsAndTheCallersOwn) {
  Fleet& f = *fleet_;
  // A seeder of the caller's own would split the fleet, so the fleet's wins.
  ASSERT_EQ(
      f.Up(2, {},
           {{"HIVREL_SYNC_TARGET", "2"}, {"HIVREL_RM_SKEW", "7"}, {"HIVREL_SEEDER", "elsewhere"}})
          .exit_status,
      0);
  for (int node = 1; node <= 2; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    std::set<std::string> env = environOf(*f.Pid(node));
    for (std::string want : {"HIVREL_SEEDER=" + f.NodeName(1), std::string("HIVREL_SYNC_TARGET=2"),
                             std::string("HIVREL_RM_SKEW=7")}) {
      EXPECT_TRUE(env.contains(want)) << want;
    }
    EXPECT_FALSE(env.contains("HIVREL_SEEDER=elsewhere"));
  }

  // A restart keeps what up was given and adds what the start is given.
  ASSERT_EQ(f.Stop(2).exit_status, 0);
  // The start adds DEBUG and replaces up's HIVREL_RM_SKEW of 7 with 9, while up's
  // HIVREL_SYNC_TARGET stays.
  ProcessResult start = f.Start(2, {{"DEBUG", "qvt417"}, {"HIVREL_RM_SKEW", "9"}});
  ASSERT_EQ(start.exit_status, 0) << start.err;
  std::set<std::string> env = environOf(*f.Pid(2));
  EXPECT_TRUE(env.contains("DEBUG=qvt417"));
  EXPECT_TRUE(env.contains("HIVREL_RM_SKEW=9"));
  EXPECT_FALSE(env.contains("HIVREL_RM_SKEW=7"));
  EXPECT_TRUE(env.contains("HIVREL_SYNC_TARGET=2"));
}

TEST_F(FleetTest, HeldNodesStartLateAndStoppedNodesComeBackUnderTheirNames) {
  Fleet& f = *fleet_;
  ProcessResult up = f.Up(3, {3});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  // A held node has no process and has logged nothing.
  EXPECT_FALSE(f.Pid(3));
  EXPECT_EQ(f.Log(3), "");
  ProcessResult start = f.Start(3);
  ASSERT_EQ(start.exit_status, 0) << start.err;
  EXPECT_TRUE(f.Pid(3));
  EXPECT_THAT(f.Log(3), HasSubstr("I am known as:  " + f.NodeName(3) + "\n"));

  pid_t old = *f.Pid(2);
  ASSERT_EQ(f.Stop(2).exit_status, 0);
  EXPECT_FALSE(f.Pid(2));
  EXPECT_FALSE(running(old));
  // Stopping a node that is already stopped fails.
  EXPECT_NE(f.Stop(2).exit_status, 0);
  ASSERT_EQ(f.Start(2).exit_status, 0);
  std::optional<pid_t> again = f.Pid(2);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, old);
  EXPECT_NE(f.Start(2).exit_status, 0) << "started twice";
  // Both starts are in the log.
  std::string log = f.Log(2), known = "I am known as:  " + f.NodeName(2) + "\n";
  size_t first = log.find(known);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(known, first + 1), std::string::npos);
}

TEST_F(FleetTest, PutThenGetOnANode) {
  Fleet& f = *fleet_;
  // External mode: the upload stays the node's only report.
  ASSERT_EQ(f.Up(3, {}, {{"HIVREL_EXTERNAL", "1"}}).exit_status, 0);
  // Put and get run only once the node accepts on both of these ports.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return listening(3, 5582) && listening(3, 5581); }, kDeadline));
  // Holds a line for another host, db07, so both `-get` and WaitForHosts must show two names.
  std::string report = f.NodeName(3) + "\t1\tdisk\t91%\ndb07\t0\tbackup\tok\n";
  std::string path = f.dir() + "/report";
  std::ofstream(path) << report;
  ProcessResult put = f.Hivrel(3, {"-put", path});
  ASSERT_EQ(put.exit_status, 0) << put.err;

  ProcessResult get = f.Hivrel(3, {"-get", "."});
  EXPECT_EQ(get.exit_status, 0) << get.err;
  EXPECT_THAT(get.out, HasSubstr(report));
  EXPECT_TRUE(f.WaitForHosts({3}, {f.NodeName(3), "db07"}, kDeadline));
}

TEST_F(FleetTest, DownLeavesNothingBehind) {
  Fleet& f = *fleet_;
  std::set<std::string> links = hostLinks();
  struct Case {
    const char* name;
    bool lose_files;  // as after a crash that took the fleet's records with it
  };
  // The second case removes the fleet's directory, so down has to find everything from the
  // namespaces and names alone.
  for (Case c : {Case{"after up", false}, Case{"without its files", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f.Up(3).exit_status, 0);
    // Three daemons, one for each node.
    ASSERT_EQ(processesUnder(f.dir()).size(), 3u);
    if (c.lose_files) std::filesystem::remove_all(f.dir());

    ProcessResult down = f.Down();
    ASSERT_EQ(down.exit_status, 0) << down.err;
    EXPECT_THAT(RunProcess({"ip", "netns", "list"}).out,
                Not(HasSubstr("hivrel-" + f.name() + "-")));
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + f.NamespaceOf(1)));
    EXPECT_FALSE(std::filesystem::exists(f.dir()));
    EXPECT_EQ(processesUnder(f.dir()), std::vector<pid_t>{});
    // The host's link set is unchanged, so no bridge or veth end was left behind.
    EXPECT_EQ(hostLinks(), links);
    // Down on a fleet that is already down must still succeed.
    EXPECT_EQ(f.Down().exit_status, 0) << "a second down";
  }
}

}  // namespace
}  // namespace hivrel
