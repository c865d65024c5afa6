/*
 * Drives a Node through Start, and sometimes Wait and Stop, against a fake clock, resolver, random
 * source and host metrics. Each test then checks either the captured start-up log or what the
 * node's settings and store hold afterwards. The fixture's start helper builds fresh settings from
 * env_, parses the arguments, resolves the network definition and starts a node that lives only
 * inside the helper, so each call stands alone. Tests that need the node afterwards build it
 * themselves. Log lines about reaching the seeder are stripped first, because a background task
 * writes them at a moment of its own.
 */
#include "app/node.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <thread>

#include "report/codec.h"
#include "report/host_entry.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_host_metrics.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hivrel {
namespace {

// What one start-up leaves to compare: the status Start returned, which is empty while the node
// runs, and the captured log with the seeder-attempt lines removed.
struct StartResult {
  std::optional<int> exit_status;
  std::string log;
};

class NodeTest : public ::testing::Test {
 protected:
  // A service a test starts cannot listen (the fake resolver knows no "localhost") and then
  // waits for the stop instead of retrying.
  NodeTest() { clock_.SetBlockingSleeps(true); }

  // A node listens on the fixed sync and name ports; a private network namespace keeps test
  // processes running side by side from taking them from each other.
  static void SetUpTestSuite() {
    // A failure here is only printed and the tests still run; without their own namespace, test
    // processes running side by side may then contend for the fixed ports.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "no private network namespace: %s\n", std::strerror(errno));
    }
  }

  // No test runs a seeder, so every attempt to reach one fails; the name retry task makes its
  // first attempt at its own moment, so those lines are dropped before comparing.
  static std::string withoutSeederAttempts(const std::string& log) {
    std::string kept;
    size_t start = 0;
    while (start < log.size()) {
      // Each kept line keeps its own trailing newline, and a last line without one runs to the end
      // of the text; for example "a\nCould not reach the seeder by its name\nb" becomes "a\nb".
      size_t end = log.find('\n', start);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string_view line(log.data() + start, end - start);
      if (!line.starts_with("Could not reach the seeder by its ")) kept += line;
      start = end;
    }
    return kept;
  }

  static std::string emptyScriptsDir() {
    // A function-local static, so every test shares one temporary directory, made on first use.
    static const testing::TempDir dir("hivrel-node-test");
    return dir.path();
  }

  StartResult start(std::vector<std::string> args, std::string seeder = "",
                    std::string my_id = "web01") {
    // Settings are rebuilt on every call, so changes a test makes to env_ between calls take
    // effect. The parsed command line goes into the member cl_ because Node keeps references to
    // both the settings and the command line.
    settings_.emplace(env_, "1794394319", ExeFacts{}, my_id);
    Result<CommandLine> cl = ParseCommandLine(args);
    EXPECT_TRUE(cl);
    cl_ = *cl;
    NetworkDefinition network = ResolveNetworkDefinition(seeder, "", "", "", my_id);
    // The capture is opened before the node is built, so the lines Start writes are all collected.
    testing::LogCapture log;
    Node node(*settings_, cl_, network, keys_, platform_);
    StartResult result;
    result.exit_status = node.Start();
    result.log = withoutSeederAttempts(log.Finish());
    return result;
  }

  // The put service is on by default; these tests start no listener unless they ask for one.
  EnvSettings env_ = [] {
    // Built by a lambda so these defaults are in place before any settings exist; tests change
    // env_ further before calling start.
    EnvSettings e;
    e.put_server = false;
    e.seeder_wait = 0;              // one attempt at the seeder, which no test runs
    e.scripts = emptyScriptsDir();  // the watch cycle runs no check script here
    return e;
  }();
  std::optional<Settings> settings_;
  CommandLine cl_;
  KeyMaterial keys_;  // the built-in keys, as on defaults
  testing::FakeClock clock_;
  testing::FakeResolver resolver_;
  testing::FakeRandom random_;
  // One interface with one address, so the seeder's address choice is fixed.
  testing::FakeHostMetrics metrics_;
  Env platform_{
      clock_, resolver_, random_,
      [] {
        NetInterface eth0{"eth0", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {{10, 0, 0, 5}}};
        return Result<std::vector<NetInterface>>(std::vector<NetInterface>{eth0});
      },
      metrics_};
};

// With no seeder name the node becomes the seeder itself. The exact log fixes the start-up order:
// key notice, seeder role, identity, then a notice for each local service that is off.
TEST_F(NodeTest, FleetOfOneSeederStartsInOrder) {
  StartResult r = start({});
  EXPECT_EQ(r.exit_status, std::nullopt);
  EXPECT_TRUE(settings_->Seeder());
  EXPECT_EQ(
      r.log,
      "Using the built-in network key: any copy of hivrel can join this fleet and sign reports "
      "for it (set HIVREL_NETWORK_KEY_FILE)\n"
      "No seeder configured (HIVREL_SEEDER): running as the seeder of a fleet of one\n"
      "Keeping hostname identity  web01 : reverse lookup failed for  10.0.0.5\n"
      "I am known as:  web01\n"
      "Put service disabled on localhost:5582 (enable with -put-server or "
      "HIVREL_PUT_SERVER=1)\n"
      "Get service disabled on localhost:5581 (enable with -get-server or "
      "HIVREL_GET_SERVER=1)\n"
      "Web portal disabled on localhost:5580 (enable with -web-server or "
      "HIVREL_WEB_SERVER=1)\n");
}

// The trailing dot of the reverse name is dropped before the name becomes the identity, and no
// line about keeping the hostname appears.
TEST_F(NodeTest, SeederTakesTheReverseNameOfItsAddress) {
  resolver_.SetNames("10.0.0.5", {"web01.example.lan."});
  StartResult r = start({});
  EXPECT_EQ(settings_->MyID(), "web01.example.lan");
  EXPECT_NE(r.log.find("I am known as:  web01.example.lan\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Keeping hostname identity"), std::string::npos);
}

// A client with a usable local name proceeds under it. Because -web-server is given, the portal
// notice is absent, while the put and get notices remain.
TEST_F(NodeTest, ClientWithoutSeederNameKeepsUsableLocalName) {
  StartResult r = start({"-web-server"}, "seed01");
  EXPECT_EQ(r.exit_status, std::nullopt);
  EXPECT_FALSE(settings_->Seeder());
  EXPECT_EQ(
      r.log,
      "Using the built-in network key: any copy of hivrel can join this fleet and sign reports "
      "for it (set HIVREL_NETWORK_KEY_FILE)\n"
      "Proceeding with local hostname  web01 ; will adopt the seeder name when reachable\n"
      "I am known as:  web01\n"
      "Put service disabled on localhost:5582 (enable with -put-server or "
      "HIVREL_PUT_SERVER=1)\n"
      "Get service disabled on localhost:5581 (enable with -get-server or "
      "HIVREL_GET_SERVER=1)\n");
}

// Builds the nodes directly so their stores can be inspected: the client records seed01 as both
// seeder and host from the start, while a seeder holds only its own entry.
TEST_F(NodeTest, ClientKnowsItsSeederFromTheStart) {
  settings_.emplace(env_, "1", ExeFacts{}, "web01");
  testing::LogCapture log;
  Node node(*settings_, cl_, ResolveNetworkDefinition("seed01", "", "", "", "web01"), KeyMaterial{},
            platform_);
  ASSERT_EQ(node.Start(), std::nullopt);
  EXPECT_TRUE(node.store().IsSeeder("seed01"));
  EXPECT_TRUE(node.store().IsHost("seed01"));
  Node seeder(*settings_, cl_, ResolveNetworkDefinition("", "", "", "", "web01"), KeyMaterial{},
              platform_);
  ASSERT_EQ(seeder.Start(), std::nullopt);
  EXPECT_EQ(seeder.store().NumHosts(), 1);  // its own first report, and no other seeder
  EXPECT_TRUE(seeder.store().IsHost("web01"));
}

// None of these names (a placeholder word, a bare address, a number) serves as an identity, and
// since the seeder cannot be reached, start-up ends with status 2 right after the key notice.
TEST_F(NodeTest, ClientWithoutUsableNameExitsTwo) {
  for (const char* name : {"unknown", "10.0.0.7", "1234"}) {
    StartResult r = start({}, "seed01", name);
    EXPECT_EQ(r.exit_status, 2) << name;
    EXPECT_EQ(
        r.log,
        "Using the built-in network key: any copy of hivrel can join this fleet and sign reports "
        "for it (set HIVREL_NETWORK_KEY_FILE)\n"
        "No stable identity: no usable local hostname and the seeder is unreachable; exiting\n");
  }
}

// A node on the built-in key says so once, naming the setting, and never shows a key; a node
// given a key of its own says nothing of keys.
TEST_F(NodeTest, BuiltInNetworkKeyIsSaidAtStart) {
  const std::string said = "Using the built-in network key";
  StartResult builtin = start({});
  // Position 0 means the notice is the very first log line, and the search from position 1 shows
  // that it occurs only once.
  EXPECT_EQ(builtin.log.find(said), 0u) << builtin.log;
  EXPECT_EQ(builtin.log.find(said, 1), std::string::npos);
  // The text of the built-in key, derived from empty key material, must not appear anywhere in the
  // log.
  EXPECT_EQ(builtin.log.find(NetworkKey({})), std::string::npos);

  // keys_ stays changed for the rest of this test, so the second start runs with a key of its own.
  keys_.network_key = std::string(kKeyTextLength, 'e');
  StartResult own = start({});
  EXPECT_EQ(own.log.find("network key"), std::string::npos) << own.log;
  EXPECT_EQ(own.log.find(keys_.network_key), std::string::npos);
}

TEST_F(NodeTest, FlagsForceModesOn) {
  // env_ turns the put service on, but -put-server=false turns it off again, while the other flags
  // each switch a mode on.
  env_.put_server = true;
  start({"-minimal", "-external", "-web-server", "-get-server", "-put-server=false"});
  EXPECT_TRUE(settings_->MinimalMemory());
  EXPECT_TRUE(settings_->ExternalMode());
  EXPECT_TRUE(settings_->WebServer());
  EXPECT_TRUE(settings_->GetServer());
  EXPECT_FALSE(settings_->PutServer());
}

// When the flag is given, it decides; without it, the environment setting stands, and the disabled
// notice appears exactly when the service ends up off.
TEST_F(NodeTest, PutServerFlagWinsEitherWay) {
  struct Case {
    bool env_on;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {true, {"-put-server=false"}, false},
      {false, {}, false},
      {false, {"-put-server"}, true},
      {true, {}, true},
  };
  for (const Case& c : cases) {
    env_.put_server = c.env_on;
    StartResult r = start(c.args);
    EXPECT_EQ(settings_->PutServer(), c.want);
    EXPECT_EQ(r.log.find("Put service disabled on localhost:5582 (enable with -put-server or "
                         "HIVREL_PUT_SERVER=1)\n") != std::string::npos,
              !c.want);
  }
}

TEST_F(NodeTest, MinimalWithWebServerFlag) {
  StartResult r = start({"-minimal", "-web-server"});
  // The minimal-mode notice names -web-server only when that flag was given. The leading newline
  // makes the search match a whole line.
  EXPECT_NE(r.log.find("\nWeb portal disabled in minimal-memory mode (-web-server has no effect "
                       "on minimal nodes)\n"),
            std::string::npos)
      << r.log;
  r = start({"-minimal"});
  EXPECT_NE(r.log.find("\nWeb portal disabled in minimal-memory mode\n"), std::string::npos);
}

// Only a full seeder arms the rebuild. Minimal mode ignores the HIVREL_DICT_REBUILD request from
// env_, and a client ignores the flag, each with its own log line.
TEST_F(NodeTest, DictForceRebuildAppliesOnlyToAFullSeeder) {
  struct Case {
    bool env_rebuild;
    std::vector<std::string> args;
    std::string seeder;
    bool armed;
    std::string line;
  } cases[] = {
      {false,
       {"-dict-force-rebuild"},
       "",
       true,
       "WARNING: dict-force-rebuild armed: the compression dictionary will be retrained once 10 "
       "consecutive successful outbound syncs and the coverage gate both hold; peers without the "
       "new dictionary show stale rows until its dict/ blob arrives\n"},
      {true,
       {"-minimal"},
       "",
       false,
       "Ignoring  HIVREL_DICT_REBUILD  in minimal-memory mode (no dictionaries held)\n"},
      {false,
       {"-dict-force-rebuild"},
       "seed01",
       false,
       "Ignoring  -dict-force-rebuild  on a non-seeder (seeder-only)\n"},
  };
  for (const Case& c : cases) {
    env_.dict_rebuild = c.env_rebuild;
    StartResult r = start(c.args, c.seeder);
    EXPECT_EQ(settings_->DictForceRebuild(), c.armed);
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
  }
}

// With both flags given, the minimal-mode notice is the one checked for. Only a node with neither
// flag seeds the 3 fake hosts.
TEST_F(NodeTest, TestHostsSeededUnlessMinimalOrExternal) {
  StartResult r = start({"-minimal", "-external", "-test_hosts=3"});
  EXPECT_NE(r.log.find("Ignoring -test_hosts in minimal-memory mode\n"), std::string::npos);
  EXPECT_EQ(r.log.find("Seeded"), std::string::npos) << r.log;
  r = start({"-external", "-test_hosts=3"});
  EXPECT_NE(r.log.find("Ignoring -test_hosts in external-monitor mode\n"), std::string::npos);
  EXPECT_EQ(r.log.find("Seeded"), std::string::npos) << r.log;
  r = start({"-test_hosts=3"});
  EXPECT_NE(r.log.find("Seeded 3 test hosts: fake-"), std::string::npos) << r.log;
}

// Stop may land before or after Wait begins; either way Wait must return 0, although the node's
// tasks would otherwise keep running. The jthread joins when it goes out of scope.
TEST_F(NodeTest, WaitLastsUntilStopped) {
  settings_.emplace(env_, "1", ExeFacts{}, "web01");
  testing::LogCapture log;
  Node node(*settings_, cl_, ResolveNetworkDefinition("", "", "", "", "web01"), KeyMaterial{},
            platform_);
  ASSERT_EQ(node.Start(), std::nullopt);
  std::jthread stopper([&] { node.Stop(); });
  EXPECT_EQ(node.Wait(), 0);
}

// The own entry's report as the node holds it; empty when there is none.
std::string ownReport(Node& node, const std::string& name) {
  // Decodes the stored canonical entry with a codec built on the built-in key, the key these nodes
  // run with, so the report text can be compared.
  LoadedEntry e = node.store().LoadCanonical(name);
  // An empty blob means the node has stored no report under the name.
  if (e.zblob.size() == 0) return "";
  Settings settings({}, "1", ExeFacts{}, name);
  Codec codec(NetworkKey(KeyMaterial{}), settings);
  return HostEntry(e.version, e.zblob).Report(codec).Blob();
}

TEST_F(NodeTest, TheWatchCyclePublishesSystemAndScriptLines) {
  testing::TempDir tmp("hivrel-node-watch");
  const std::string& dir = tmp.path();
  // The script prints one tab-separated CRIT line; in the published report it shows as status 2,
  // after the host, as the check below expects.
  std::ofstream(dir + "/check.sh") << "#!/bin/sh\nprintf 'CRIT\\tweb01\\tcheck\\tbroken\\n'\n";
  // The script has to be executable for the watch cycle to run it.
  ASSERT_EQ(chmod((dir + "/check.sh").c_str(), 0755), 0);
  env_.scripts = dir;
  settings_.emplace(env_, "1", ExeFacts{}, "web01");
  testing::LogCapture log;
  Node node(*settings_, cl_, ResolveNetworkDefinition("", "", "", "", "web01"), KeyMaterial{},
            platform_);
  ASSERT_EQ(node.Start(), std::nullopt);
  // The first cycle runs at once and follows the start-up report: it alone has the sync and
  // script lines.
  std::string report;
  // Polls until the sync line appears; only the first watch cycle adds it, and that cycle comes
  // after the start-up report.
  EXPECT_TRUE(testing::eventually([&] {
    report = ownReport(node, "web01");
    return report.find("web01\t0\tHivrel.SyncSessions\t") != std::string::npos;
  })) << report;
  // The report opens with the version line and then the binary line, both with status 0.
  EXPECT_TRUE(report.starts_with("web01\t0\tHivrel.Version\t1\nweb01\t0\tBinary\t")) << report;
  EXPECT_NE(report.find("web01\t2\tcheck\tbroken\n"), std::string::npos) << report;
  node.Stop();
}

TEST_F(NodeTest, ExternalModePublishesNoOwnReport) {
  settings_.emplace(env_, "1", ExeFacts{}, "web01");
  std::vector<std::string> args = {"-external"};
  Result<CommandLine> cl = ParseCommandLine(args);
  ASSERT_TRUE(cl);
  cl_ = *cl;
  testing::LogCapture log;
  Node node(*settings_, cl_, ResolveNetworkDefinition("", "", "", "", "web01"), KeyMaterial{},
            platform_);
  ASSERT_EQ(node.Start(), std::nullopt);
  // The watch task parks in its first sleep without a cycle.
  EXPECT_TRUE(testing::eventually([&] { return clock_.sleeps() > 0; }));
  EXPECT_EQ(ownReport(node, "web01"), "");
}

}  // namespace
}  // namespace hivrel
