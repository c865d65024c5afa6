/*
 * Exercises Naming's requester side against a real NameServer, along with the seeder's admission
 * rules, the wait and retry schedules, renaming and re-registration. A TestNode bundles one node's
 * fake clock, random source, resolver, store, network and wire context; NameExchangeTest serves a
 * seeder's names on a loopback TCP listener while a second TestNode asks it through Naming. Both
 * nodes share one FakeClock, so advancing it moves the seeder's throttle windows and the
 * requester's pauses together, and recorded random bounds show which draws were made. Log lines
 * are rebuilt with FormatLogLine, so expected pieces must match the logged pieces exactly.
 */
#include "membership/naming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config/env_table.h"
#include "config/network_definition.h"
#include "config/settings.h"
#include "membership/own_report.h"
#include "net/network.h"
#include "report/codec.h"
#include "report/report.h"
#include "store/address_book.h"
#include "store/nodeid.h"
#include "store/rm_payload.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"
#include "testing/text.h"
#include "wire/budget.h"
#include "wire/pools.h"

namespace hivrel {
namespace {

using testing::eventually;

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = NameThrottle::TimePoint;

// The only address of the fake eth0 interface every TestNode gets; passing it as the observed
// address makes the seeder's view count as local.
constexpr char kLocalIP[] = "10.0.0.5";

// The line these pieces make, without its line feed.
std::string lineOf(LogPieces pieces) {
  // Relies on the formatted line ending in its line feed; dropping it makes the result comparable
  // to the entries LinesOf returns.
  std::string line = FormatLogLine(pieces);
  line.pop_back();
  return line;
}

// Whether `log` holds exactly this line.
bool contains(const std::string& log, LogPieces pieces) {
  // Whole-line equality, so a logged line with extra trailing text such as a port does not match;
  // containsLineStarting covers those.
  std::vector<std::string> lines = testing::LinesOf(log);
  return std::find(lines.begin(), lines.end(), lineOf(pieces)) != lines.end();
}

// Whether a line of `log` starts with these pieces (for lines that end in a port).
bool containsLineStarting(const std::string& log, LogPieces pieces) {
  std::string start = lineOf(pieces);
  std::vector<std::string> lines = testing::LinesOf(log);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(start); });
}

// Search resumes one character after each hit, so overlapping hits count: "aa" in "aaa" counts 2.
size_t count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

NetworkDefinition seederNamed(std::string name) {
  // Names the seeder only by host name; with no configured address, reaching it depends entirely
  // on the node's resolver.
  return {.seeder_name = std::move(name), .seeder_addr = "", .fleet_of_one = false};
}

// One node in-process: its own store, resolver and network, with one local interface holding
// 10.0.0.5, on a clock the test shares between nodes.
struct TestNode {
  // Members are built in declaration order, so settings exists before codec, codec and addresses
  // before store, and net before node_id reads its MacLookup.
  TestNode(testing::FakeClock& c, std::string my_id, NetworkDefinition def, EnvSettings env = {})
      : clock(c),
        settings(std::move(env), "1", ExeFacts{}, std::move(my_id)),
        codec(NetworkKey({}), settings),
        store(
            clock, random, codec, addresses,
            StoreOptions{.host_count_changed = {}, .own_name = [this] { return settings.MyID(); }}),
        net(clock, resolver, random,
            [] {
              // Always the same single up interface, so kLocalIP is the node's only local address.
              return Result<std::vector<NetInterface>>(
                  std::vector<NetInterface>{{.name = "eth0",
                                             .up = true,
                                             .hardware_addr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                                             .addresses = {{10, 0, 0, 5}}}});
            }),
        node_id(settings, net.MacLookup()),
        network(std::move(def)) {}

  // Built once and cached: name_port counts only on the first call, and later calls return that
  // Naming whatever port they pass.
  Naming& naming(uint16_t name_port = kNamePort) {
    if (!naming_) naming_ = std::make_unique<Naming>(namingDeps(name_port));
    return *naming_;
  }
  // start_task ignores the label and runs each task on its own jthread kept in tasks, so a
  // re-registration really runs alongside the test.
  NamingDeps namingDeps(uint16_t name_port = kNamePort) {
    return NamingDeps{.net = net,
                      .store = store,
                      .settings = settings,
                      .network = network,
                      .node_id = node_id,
                      .wire = wire,
                      .clock = clock,
                      .name_port = name_port,
                      .start_task = [this](std::string, std::function<void(std::stop_token)> task) {
                        tasks.emplace_back(std::move(task));
                      }};
  }
  // Built lazily; NameExchangeTest forces it in SetUp so the serving thread and the test use one
  // instance.
  NameServer& name_server() {
    if (!name_server_) {
      name_server_ =
          std::make_unique<NameServer>(NameServiceDeps{net, store, settings, wire, slots, clock});
    }
    return *name_server_;
  }
  // Builds a fresh OwnReport over this node's parts on each call; it keeps no state between calls
  // here.
  void AddLocalHost(const Report& report) {
    OwnReport(OwnReportDeps{net, store, settings, codec, clock}).AddLocalHost(report);
  }

  testing::FakeClock& clock;
  testing::FakeRandom random;
  testing::FakeResolver resolver;
  Settings settings;
  Codec codec;
  AddressBook addresses;
  Store store;
  Network net;
  NodeIdentity node_id;
  NetworkDefinition network;
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  // Declared after codec, budget, blobs and sets so all of them exist when it binds them.
  WireContext wire{codec, budget, blobs, sets, clock};
  LocalSlots slots{kLocalSessionSlots};
  // Declared after every part they reference, so they are destroyed first; tasks, declared last,
  // is destroyed before them, joining any running task while Naming still exists.
  std::unique_ptr<NameServer> name_server_;
  std::unique_ptr<Naming> naming_;
  std::vector<std::jthread> tasks;  // the tasks Naming starts; joined before it goes
};

// A seeder serving names on a loopback port and a node that asks it by the name "seeder".
class NameExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; requester() passes the chosen one on as the name
    // port.
    Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
    seeder.settings.SetSeeder(true);
    // Only the requester resolves "seeder", to the loopback address the listener serves on.
    node.resolver.SetAddresses("seeder", {"127.0.0.1"});
    // Made here, not lazily in the service thread, which tests then read alongside.
    NameServer& serving = seeder.name_server();
    // The jthread's stop token is handed to ServeName, so resetting the jthread stops the service
    // and joins it.
    service = std::jthread([this, &serving](std::stop_token st) {
      serving.ServeName(std::span<TcpListener>(&listener, 1), st);
    });
  }
  // Assigning an empty jthread requests stop and joins the serving thread before the listener and
  // nodes it uses are destroyed.
  void TearDown() override { service = {}; }

  // Must be the first naming() call on node, since the Naming is cached with whatever port the
  // first call gives.
  Naming& requester() { return node.naming(listener.local.port); }

  testing::FakeClock clock;
  // Both nodes take the fixture's clock by reference, so one Advance moves the seeder and the
  // requester alike.
  TestNode seeder{clock, "seeder", seederNamed("seeder")};
  TestNode node{clock, "web01", seederNamed("seeder")};
  TcpListener listener;
  std::jthread service;
};

// The name service answers anyone: what it learns about an address waits until that address
// proves the network key, and only then is the name registered.
TEST_F(NameExchangeTest, SeederNamesTheRequesterAndRegistersItOnceItProvesTheKey) {
  // The reverse name ends in a dot; the answer checked below comes without it.
  seeder.resolver.SetNames("127.0.0.1", {"web01.example.lan."});
  testing::LogCapture log;
  NameAnswer answer = requester().GetNameFromSeeder();
  EXPECT_EQ(answer.name, "web01.example.lan");
  EXPECT_EQ(answer.observed, "127.0.0.1");
  // The requester's store learns the answered name at once, while the seeder's store learns
  // nothing until the proof.
  EXPECT_TRUE(node.store.IsHost("web01.example.lan"));
  PendingNames& pending = seeder.name_server().pending();
  EXPECT_TRUE(pending.Holds("127.0.0.1", clock.Now()));
  EXPECT_EQ(seeder.store.NumHosts(), 0);  // neither dialable nor announced
  EXPECT_EQ(seeder.store.HostForIP("127.0.0.1"), "");
  // Stands in for the requester proving the network key; the held name is then registered and the
  // note dropped.
  pending.Confirm("127.0.0.1", clock.Now(), seeder.store);
  EXPECT_TRUE(seeder.store.IsHost("web01.example.lan"));
  EXPECT_EQ(seeder.store.HostForIP("127.0.0.1"), "web01.example.lan");
  EXPECT_FALSE(pending.Holds("127.0.0.1", clock.Now()));
  // The logged line ends in the requester's port, which the test cannot know, hence the prefix
  // match.
  EXPECT_TRUE(containsLineStarting(log.Finish(), {"Got a name request from ", "127.0.0.1:"}));
}

// Anyone may connect as often as it likes: one request line per requester address per minute,
// every one in debug mode; each request is answered all the same.
TEST_F(NameExchangeTest, RequestLinesAreLimitedPerAddress) {
  seeder.resolver.SetNames("127.0.0.1", {"web01"});
  const std::string line = "Got a name request from  127.0.0.1:";
  auto requests = [&](int n) {
    testing::LogCapture log;
    for (int i = 0; i < n; ++i) EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
    return count(log.Finish(), line);
  };
  // Three requests in one minute log one line; 59 s later the minute is still open, so none; at 60
  // s a new minute logs again.
  EXPECT_EQ(requests(3), 1u);
  clock.Advance(seconds(59));
  EXPECT_EQ(requests(1), 0u);
  clock.Advance(seconds(1));
  EXPECT_EQ(requests(2), 1u);
  // In debug mode every request logs its line, so two requests give two lines.
  SetDebugEnabled(true);
  size_t debug_lines = requests(2);
  SetDebugEnabled(false);
  EXPECT_EQ(debug_lines, 2u);
}

// A name waiting for its proof stays new, so a requester that keeps asking meets the throttle
// at every request: one throttle line per address per minute.
TEST_F(NameExchangeTest, ThrottleLinesAreLimitedPerAddress) {
  seeder.resolver.SetNames("127.0.0.1", {"web01"});
  const std::string line = "Throttling name admission for  web01  from  127.0.0.1:";
  testing::LogCapture log;
  // The first request is admitted and the next four fall within the per-address interval and are
  // throttled; only the first refusal logs, and the request at 59 s is still inside that logging
  // minute.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
  clock.Advance(seconds(59));
  EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
  EXPECT_EQ(count(log.Finish(), line), 1u);
}

// The seeder's resolver has no name for the loopback address, so the answer carries only the
// observed address and neither store gains a host.
TEST_F(NameExchangeTest, AnswerWithoutReverseNameIsUnusableAndRegistersNothing) {
  testing::LogCapture log;
  NameAnswer answer = requester().GetNameFromSeeder();
  EXPECT_TRUE(answer.name.empty());
  EXPECT_TRUE(contains(log.Finish(),
                       {"Seeder has no name for us yet (answered ", "127.0.0.1", "), retrying"}));
  EXPECT_EQ(seeder.store.NumHosts(), 0);
  EXPECT_EQ(node.store.NumHosts(), 0);
}

TEST_F(NameExchangeTest, SameAddressWithinTheIntervalGetsItsNameButIsNotRegistered) {
  seeder.resolver.SetNames("127.0.0.1", {"web01"});
  PendingNames& pending = seeder.name_server().pending();
  ASSERT_EQ(requester().GetNameFromSeeder().name, "web01");
  pending.Confirm("127.0.0.1", clock.Now(), seeder.store);
  ASSERT_TRUE(seeder.store.IsHost("web01"));
  // Removing the host makes the name new again, so the next request meets the throttle.
  seeder.store.Remove("web01");  // the seeder forgot it: the name is new again

  // 59 s after the first admission the per-address interval has not passed: the name is still
  // answered but not noted as pending.
  clock.Advance(seconds(59));
  testing::LogCapture log;
  EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
  EXPECT_FALSE(pending.Holds("127.0.0.1", clock.Now()));
  EXPECT_TRUE(containsLineStarting(
      log.Finish(), {"Throttling name admission for ", "web01", " from ", "127.0.0.1:"}));

  // At exactly 60 s the address is admitted again and its name is held for proof once more.
  clock.Advance(seconds(1));
  EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
  EXPECT_TRUE(pending.Holds("127.0.0.1", clock.Now()));
}

TEST(PendingNamesTest, ANameWaitsTenMinutesForItsProof) {
  testing::FakeClock clock;
  TestNode seeder(clock, "seeder", seederNamed("seeder"));
  PendingNames pending;
  const TimePoint t0 = clock.Now();
  pending.Note("10.0.0.7", "web07", t0);
  pending.Note("10.0.0.8", "old08", t0);
  pending.Note("10.0.0.8", "web08.example.lan", t0 + seconds(100));  // asked again
  // The lifetime boundary is exclusive: a note still holds one second before it ends and is gone
  // exactly at its end.
  EXPECT_TRUE(pending.Holds("10.0.0.7", t0 + kPendingNameLifetime - seconds(1)));
  EXPECT_FALSE(pending.Holds("10.0.0.7", t0 + kPendingNameLifetime));
  EXPECT_FALSE(pending.Holds("10.0.0.9", t0));
  // Proof after the lifetime registers nothing; the later answer of an address is the one.
  pending.Confirm("10.0.0.7", t0 + kPendingNameLifetime, seeder.store);
  pending.Confirm("10.0.0.8", t0 + kPendingNameLifetime, seeder.store);
  EXPECT_FALSE(seeder.store.LoadCanonical("web07").found);
  EXPECT_FALSE(seeder.store.LoadCanonical("old08").found);
  EXPECT_TRUE(seeder.store.IsHost("web08.example.lan"));
  EXPECT_EQ(seeder.store.HostForIP("10.0.0.8"), "web08.example.lan");
  // Confirming removes notes whether they registered a name or had expired.
  EXPECT_EQ(pending.size(), 0u);
  // Noting sweeps expired notes; at most 4,096 are held.
  for (size_t i = 0; i < kPendingNamesMax + 1; ++i) {
    pending.Note("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "n", t0);
  }
  EXPECT_EQ(pending.size(), kPendingNamesMax);
  // Every earlier note was made at t0, so all of them expire at t0 plus the lifetime and this note
  // sweeps them all, leaving only itself.
  pending.Note("10.9.9.9", "late", t0 + kPendingNameLifetime);
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(NameExchangeTest, KnownAndMinimalNamesAreNeverThrottled) {
  struct Case {
    const char* what;
    void (*prepare)(Store&);
    bool throttled;
  };
  // The cases run in order on the same seeder store, so the last one removes the host the first
  // two added or learned.
  const Case cases[] = {
      {"known host", [](Store& s) { s.Add("web01"); }, false},
      {"minimal name", [](Store& s) { s.LearnMinimal("web01"); }, false},
      {"new name", [](Store& s) { s.Remove("web01"); }, true},
  };
  seeder.resolver.SetNames("127.0.0.1", {"web01"});
  // Exhaust the window with other addresses.
  for (int i = 0; i < kAdmitsPerWindow; ++i) {
    ASSERT_TRUE(
        seeder.name_server().throttle().nameAdmit("192.0.2." + std::to_string(i), clock.Now()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(seeder.store);
    testing::LogCapture log;
    EXPECT_EQ(requester().GetNameFromSeeder().name, "web01");
    EXPECT_EQ(log.Finish().find("Throttling name admission") != std::string::npos, c.throttled);
  }
}

TEST(NameThrottleTest, BurstOfNewNodesAdmitsTwentyPerWindow) {
  NameThrottle throttle;
  TimePoint t0(seconds(1'000'000));
  int admitted = 0;
  // The 25 distinct addresses arrive 2 s apart, from t0 to t0 + 48 s, all inside one window, so
  // only the first 20 are admitted.
  for (int i = 0; i < 25; ++i) {
    admitted += throttle.nameAdmit("10.1.0." + std::to_string(i), t0 + seconds(i * 2));
  }
  EXPECT_EQ(admitted, 20);
  // The five refused ones get in when they ask again in the next window.
  for (int i = 20; i < 25; ++i) {
    // At t0 + 60 s a new window begins, and these addresses were never admitted, so no per-address
    // interval holds them back.
    EXPECT_TRUE(throttle.nameAdmit("10.1.0." + std::to_string(i), t0 + seconds(60)));
  }
}

TEST(NameThrottleTest, PerAddressIntervalAndWindowRollOver) {
  struct Step {
    const char* ip;
    int at;  // seconds after the start
    bool admitted;
  };
  const Step steps[] = {
      {"10.0.0.1", 0, true},
      {"10.0.0.1", 59, false},  // same address within 60 s
      {"10.0.0.1", 60, true},   // 60 s later: admitted again
      {"10.0.0.2", 61, true},
  };
  NameThrottle throttle;
  TimePoint t0(seconds(1'000'000));
  for (const Step& s : steps) {
    EXPECT_EQ(throttle.nameAdmit(s.ip, t0 + seconds(s.at)), s.admitted) << s.ip << " at " << s.at;
  }

  // A full window refuses until 60 s after it started.
  NameThrottle full;
  // All twenty admissions happen at t0, so the window stays full until t0 + 60 s.
  for (int i = 0; i < kAdmitsPerWindow; ++i) ASSERT_TRUE(full.nameAdmit(std::to_string(i), t0));
  EXPECT_FALSE(full.nameAdmit("late", t0 + seconds(59)));
  EXPECT_TRUE(full.nameAdmit("late", t0 + seconds(60)));
}

TEST(NameThrottleTest, PrunesOldAddressesBeyond4096) {
  NameThrottle throttle;
  TimePoint t0(seconds(1'000'000));
  // 20 admissions per 60 s: one every 3 s fills each window exactly.
  for (size_t i = 0; i < kAdmitPruneAbove; ++i) {
    // Fresh addresses every 3 s put exactly 20 admissions in each 60 s, so every one is admitted
    // and all stay recorded.
    ASSERT_TRUE(throttle.nameAdmit(std::to_string(i), t0 + seconds(3 * i)));
  }
  EXPECT_EQ(throttle.size(), kAdmitPruneAbove);
  ASSERT_TRUE(throttle.nameAdmit("last", t0 + seconds(3 * kAdmitPruneAbove)));
  // Kept: the admissions of the last 60 s, both ends included.
  EXPECT_EQ(throttle.size(), 21u);
}

// A node whose seeder cannot be reached at all: no address for its name, none configured.
class UnreachableSeederTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  // Without a resolver entry or a configured address, both the by-name and the by-address attempts
  // fail on every try.
  TestNode node{clock, "web01", seederNamed("seeder")};
};

TEST_F(UnreachableSeederTest, WaitRetriesWithJitteredPausesShortenedToTheTimeLeft) {
  testing::LogCapture log;
  auto start = clock.Now();
  NameAnswer answer = node.naming().WaitForSeederName(seconds(50));
  std::string out = log.Finish();
  // FakeRandom draws zero here, and the fake clock advances by each sleep, so elapsed time is
  // exactly the sum of the pauses.
  EXPECT_TRUE(answer.name.empty());
  // Attempts at 0, 20, 40 and 50 s: pauses of 20 s (no jitter drawn), then the 10 s left.
  EXPECT_EQ(clock.Now() - start, seconds(50));
  EXPECT_EQ(count(out, "Could not reach the seeder by its address"), 4u);
  EXPECT_EQ(count(out, "Could not reach the seeder by its host name"), 4u);
  // One waiting line per pause: the attempt at 50 s has no time left, so it logs none.
  EXPECT_EQ(count(out, FormatLogLine({"Waiting for seeder name (check the firewall approval "
                                      "prompt); retrying"})),
            3u);
  std::vector<int64_t> bounds = node.random.bounds();
  // Each of the three pauses draws its jitter with bound 21, for 0 to 20 extra seconds.
  EXPECT_EQ(std::count(bounds.begin(), bounds.end(), kSeederWaitJitterSeconds), 3);
}

TEST_F(UnreachableSeederTest, SeederWaitFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t seconds;
  };
  // The words and "0" disable the wait, 90000 is capped at 86400 s, and an unreadable value falls
  // back to 600 s.
  const Case cases[] = {{"disabled", 0}, {"NO", 0},        {"0", 0},
                        {"90", 90},      {"90000", 86400}, {"soon", 600}};
  for (const Case& c : cases) {
    EnvSettings env = ReadEnvSettings([&](std::string_view name) -> std::optional<std::string> {
      if (name == "HIVREL_SEEDER_WAIT") return c.value;
      return std::nullopt;
    });
    TestNode n(clock, "web01", seederNamed("seeder"), env);
    EXPECT_EQ(n.naming().SeederWaitFromEnv(), seconds(c.seconds)) << c.value;
  }
}

TEST_F(UnreachableSeederTest, DisabledWaitMakesOneAttempt) {
  testing::LogCapture log;
  EXPECT_TRUE(node.naming().WaitForSeederName(seconds(0)).name.empty());
  std::string out = log.Finish();
  EXPECT_EQ(count(out, "Could not reach the seeder by its address"), 1u);
  // A zero wait makes its single attempt and never pauses, so no waiting line appears.
  EXPECT_EQ(count(out, "Waiting for seeder name"), 0u);
}

TEST_F(UnreachableSeederTest, RetryNameDelayBounds) {
  struct Case {
    int attempt;
    int64_t low_s, high_s;
  };
  // Attempt 0 gives min(60, 600) = 60 s, half 30, so [30, 60]; from attempt 4, 960 s is capped at
  // 600 s, half 300, so [300, 600]; attempt 1000 stays at the cap.
  const Case cases[] = {{0, 30, 60},   {1, 60, 120},  {2, 120, 240},   {3, 240, 480},
                        {4, 300, 600}, {5, 300, 600}, {1000, 300, 600}};
  for (const Case& c : cases) {
    testing::FakeRandom low;
    // The draw is in milliseconds with bound half + 1 ms, so a draw of exactly half in ms yields
    // the full doubled delay.
    testing::FakeRandom high({c.low_s * 1000});  // the largest draw below the bound
    // Draws come from the network's random source.
    Network low_net(clock, node.resolver, low), high_net(clock, node.resolver, high);
    auto delay = [&](Network& net) {
      // A fresh Naming over each network, because the delay draws from the network's random
      // source; start_task is a no-op since nothing is started.
      Naming naming({.net = net,
                     .store = node.store,
                     .settings = node.settings,
                     .network = node.network,
                     .node_id = node.node_id,
                     .wire = node.wire,
                     .clock = clock,
                     .start_task = [](auto, auto) {}});
      return naming.retryNameDelay(c.attempt);
    };
    EXPECT_EQ(delay(low_net), seconds(c.low_s)) << c.attempt;
    EXPECT_EQ(delay(high_net), seconds(c.high_s)) << c.attempt;
    // Only one draw per delay, with bound half × 1000 + 1 ms.
    EXPECT_EQ(low.bounds(), std::vector<int64_t>{c.low_s * 1000 + 1});
  }
}

TEST_F(NameExchangeTest, RetryNameAdoptsTheAnswerOnceTheSeederIsReachable) {
  seeder.resolver.SetNames("127.0.0.1", {"web01.example.lan"});
  // Clearing the requester's resolver makes the first attempt fail, so RetryName reaches its first
  // pause.
  node.resolver.Clear();  // "seeder" does not resolve yet
  std::jthread retry([this](std::stop_token st) { requester().RetryName(st); });
  ASSERT_TRUE(eventually([&] { return clock.sleeps() >= 1; }));
  // The fake clock's sleeps return at once, so the next attempt follows and now reaches the
  // seeder.
  node.resolver.SetAddresses("seeder", {"127.0.0.1"});
  // join returns only because RetryName ends after adopting the name.
  retry.join();  // the task ends once the name is adopted
  EXPECT_EQ(node.settings.MyID(), "web01.example.lan");
}

TEST_F(UnreachableSeederTest, RetryNameEndsWhenStopped) {
  // Blocking sleeps keep RetryName inside its first pause until the stop request ends it.
  clock.SetBlockingSleeps(true);
  std::jthread retry([this](std::stop_token st) { node.naming().RetryName(st); });
  ASSERT_TRUE(eventually([&] { return clock.sleeps() >= 1; }));
  retry.request_stop();
  retry.join();
  // Stopped before any answer came, so the node keeps its starting name.
  EXPECT_EQ(node.settings.MyID(), "web01");
}

// A node holding its own report under its host name, renamed by the seeder.
class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.AddLocalHost(Report::parse({"web01\t0\tUptime\t1 day\n"}));
    before = node.store.LoadCanonical("web01");
    ASSERT_TRUE(before.found);
    // Five seconds pass after storing, so a rename writes a strictly newer version.
    clock.Advance(seconds(5));
  }

  std::optional<RmPayload> removal(const std::string& host) {
    // The removal record lives under "rm/" plus the host; a missing or empty entry counts as no
    // removal.
    LoadedEntry rm = node.store.LoadCanonical("rm/" + host);
    if (!rm.found || rm.zblob.empty()) return std::nullopt;
    return DecodeRmPayload(node.codec.Decompress(rm.zblob.Bytes()));
  }

  testing::FakeClock clock;
  TestNode node{clock, "web01", seederNamed("seeder")};
  LoadedEntry before;
};

TEST_F(RenameTest, AddLocalHostStoresTheReportWithTheLocalAddressesAsAliases) {
  // The stored version is the Unix second of the store, five seconds before now.
  EXPECT_EQ(before.version, clock.UnixSeconds() - 5);
  EXPECT_EQ(node.codec.Decompress(before.zblob.Bytes()), "web01\t0\tUptime\t1 day\n");
  EXPECT_EQ(node.store.HostForIP(kLocalIP), "web01");
}

TEST_F(RenameTest, RenameMovesTheReportAndLeavesARemovalRecord) {
  testing::LogCapture log;
  node.naming().applyResolvedName({"web02", kLocalIP});
  std::string out = log.Finish();
  EXPECT_EQ(node.settings.MyID(), "web02");
  LoadedEntry after = node.store.LoadCanonical("web02");
  ASSERT_TRUE(after.found);
  EXPECT_GT(after.version, before.version);
  // The report moves byte for byte; only its key and version change.
  EXPECT_EQ(after.zblob.Bytes(), before.zblob.Bytes());
  EXPECT_FALSE(node.store.IsHost("web01"));
  std::optional<RmPayload> rm = removal("web01");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->By, "rename");
  EXPECT_EQ(rm->Comment, "renamed to web02");
  // The new name carries no removal version, so peers will not treat it as removed.
  EXPECT_FALSE(node.store.RemovedVersion("web02").has_value());
  EXPECT_EQ(node.store.HostForIP(kLocalIP), "web02");
  EXPECT_TRUE(contains(out, {"Resolved name: ", "web01", " -> ", "web02"}));
  EXPECT_EQ(out.find("not a local interface"), std::string::npos);
}

TEST_F(RenameTest, RenameBetweenShortAndFullFormKeepsTheReportAndRemovesNoName) {
  struct Case {
    const char* from;
    const char* to;
  };
  // Each direction runs on its own clock and node, since MyID and the store differ per case.
  for (const Case& c : {Case{"web01", "web01.example.lan"}, Case{"web01.example.lan", "web01"}}) {
    SCOPED_TRACE(c.to);
    testing::FakeClock clk;
    TestNode n(clk, c.from, seederNamed("seeder"));
    n.AddLocalHost(Report::parse({"x\t0\tUptime\t1 day\n"}));
    LoadedEntry first = n.store.LoadCanonical(c.from);
    // The requester's store learns the answered name before adopting it, as in the exchange above.
    n.store.Add(c.to);  // as the seeder's answer does
    clk.Advance(seconds(5));
    n.naming().applyResolvedName({c.to, kLocalIP});
    EXPECT_EQ(n.settings.MyID(), c.to);
    LoadedEntry after = n.store.LoadCanonical(c.to);
    EXPECT_EQ(after.key, c.to);
    EXPECT_EQ(after.zblob.Bytes(), first.zblob.Bytes());
    EXPECT_GT(after.version, first.version);
    EXPECT_EQ(n.store.NumHosts(), 1);
    // Short and full form fold into one host, so no removal record is left for either.
    EXPECT_TRUE(n.store.RemovedSnapshot().empty());
  }
}

TEST_F(RenameTest, UnusableOrSameNameChangesNothing) {
  // An address and a bare number are not usable as identities, and "web01" is the current name;
  // none may touch the stored report.
  for (const char* name : {"10.0.0.7", "1234", "web01"}) {
    node.naming().applyResolvedName({name, ""});
    EXPECT_EQ(node.settings.MyID(), "web01");
    EXPECT_EQ(node.store.LoadCanonical("web01").version, before.version);
  }
}

TEST_F(RenameTest, BindSelfNameReportsAForeignObservedAddress) {
  struct Case {
    std::string observed;
    bool nat;
  };
  for (const Case& c : {Case{"203.0.113.7", true}, Case{kLocalIP, false}, Case{"", false}}) {
    testing::LogCapture log;
    // The arguments are the store, the new name, the old name, the observed address and the local
    // addresses.
    BindSelfNameIPs(node.store, "web02", "web01", c.observed, {kLocalIP, "10.0.0.6"});
    EXPECT_EQ(contains(log.Finish(), {"Seeder sees ", "web02", " on IP ", c.observed,
                                      "; not a local interface (NAT/relay or foreign LAN)"}),
              c.nat)
        << c.observed;
    // The local addresses are bound to the new name whether or not the observed one is foreign.
    EXPECT_EQ(node.store.HostForIP("10.0.0.6"), "web02");
  }
}

TEST_F(NameExchangeTest, ReregistrationWaitsForItsCooldown) {
  EnvSettings env;
  env.rereg_interval = 60;
  // A node of its own with a 60 s interval; its Naming is built first here, with the listener's
  // port.
  TestNode n(clock, "web01", seederNamed("seeder"), env);
  n.resolver.SetAddresses("seeder", {"127.0.0.1"});
  seeder.resolver.SetNames("127.0.0.1", {"web01"});
  Naming& naming = n.naming(listener.local.port);

  PendingNames& pending = seeder.name_server().pending();
  // The re-registration runs on a jthread of n, so the test waits until it reports done.
  ASSERT_TRUE(naming.maybeReregisterWithSeeder());
  ASSERT_TRUE(eventually([&] { return !naming.reregistering(); }));
  // The seeder noted the address again, which is what asking anew does for a node it knows.
  EXPECT_TRUE(pending.Holds("127.0.0.1", clock.Now()));
  pending.Confirm("127.0.0.1", clock.Now(), seeder.store);
  EXPECT_TRUE(seeder.store.IsHost("web01"));
  // Forgetting the host makes the next re-registration a new name, so a pending note shows that it
  // ran.
  seeder.store.Remove("web01");

  // The cooldown is 60 s plus a draw in [0, 60]; the draw is 0 here.
  std::vector<int64_t> bounds = n.random.bounds();
  // The draw in [0, 60] uses bound 61; with a draw of 0 the cooldown is exactly 60 s.
  EXPECT_EQ(std::count(bounds.begin(), bounds.end(), 61), 1);
  clock.Advance(seconds(59));
  // 59 s after the first start the cooldown still runs; at 60 s a new task may start.
  EXPECT_FALSE(naming.maybeReregisterWithSeeder());
  clock.Advance(seconds(1));
  ASSERT_TRUE(naming.maybeReregisterWithSeeder());
  ASSERT_TRUE(eventually([&] { return !naming.reregistering(); }));
  EXPECT_TRUE(pending.Holds("127.0.0.1", clock.Now()));
}

TEST_F(UnreachableSeederTest, ReregistrationDisabledOrOnTheSeeder) {
  EnvSettings off;
  off.rereg_interval = 0;
  TestNode disabled(clock, "web01", seederNamed("seeder"), off);
  // An interval of zero gives a zero cooldown and refuses every re-registration.
  EXPECT_EQ(disabled.naming().ReregCooldown(), seconds(0));
  EXPECT_FALSE(disabled.naming().maybeReregisterWithSeeder());

  node.settings.SetSeeder(true);
  EXPECT_FALSE(node.naming().maybeReregisterWithSeeder());
  // Nothing was started, so nothing asked for the seeder's address.
  EXPECT_TRUE(disabled.resolver.resolved().empty());
  EXPECT_TRUE(node.resolver.resolved().empty());
}

TEST_F(UnreachableSeederTest, ReconcileNamesFoldsShortNamesEachPeriodUntilStopped) {
  node.store.StoreMonotonic("db01", node.codec.CompressReport("db01\t0\tUptime\t1 day\n"));
  node.store.StoreMonotonic("db01.example.lan",
                            node.codec.CompressReport("db01.example.lan\t0\tUptime\t1 day\n"));
  // Both forms of the name are aliases of one address, giving two hosts before reconciliation.
  node.store.Alias("10.0.0.9", "db01");
  node.store.Alias("10.0.0.9", "db01.example.lan");
  ASSERT_EQ(node.store.NumHosts(), 2);
  clock.SetBlockingSleeps(true);
  std::jthread task([this](std::stop_token st) { node.store.ReconcileNames(st); });
  // With blocking sleeps the first sleep means the first pass has finished, so the fold can be
  // checked while the task waits.
  ASSERT_TRUE(eventually([&] { return clock.sleeps() == 1; }));
  EXPECT_EQ(node.store.NumHosts(), 1);
  task.request_stop();
  task.join();
}

}  // namespace
}  // namespace hivrel
