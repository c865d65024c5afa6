#include "membership/sync_scheduler.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/log_capture.h"
#include "testing/sync_test_node.h"

namespace hivrel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// One session as the injected runner plays it: its outcome, how long it takes on the fake
// clock, and the hosts it brings into the store.
struct Scripted {
  SyncOutcome outcome;
  seconds takes{0};
  std::vector<std::string> brings = {};
};

Scripted ok() { return {{.dialled = true, .ok = true, .error = {}}}; }
// Three refused connects, as Dial reports them.
Scripted refusedDial() {
  return {{.error = Error("connect 10.0.0.5:5584: Connection refused")}, seconds(2)};
}
// A name the resolver does not know; its error repeats the name.
Scripted unresolved(const std::string& host) {
  return {{.error = Error("lookup " + host + ": no such host")}, seconds(2)};
}
Scripted failedAfter(seconds s) { return {{.dialled = true, .ok = false, .error = {}}, s}; }
Scripted mutualSkip() { return {{.dialled = true, .error = errMutualDialSkipped}, seconds(1)}; }

class SyncSchedulerTest : public ::testing::Test {
 protected:
  // Dialable hosts in this order: a draw of i picks the i-th.
  void hosts(std::initializer_list<std::string> names) {
    for (const std::string& n : names) node.store.Add(n);
  }
  void cycle() { scheduler.RunCycle({}); }
  int64_t elapsedSeconds(int64_t since) { return node.clock.UnixSeconds() - since; }

  testing::SyncTestNode node{"self"};
  std::deque<Scripted> outcomes;  // played in order; ok() once they run out
  std::vector<std::string> calls;
  SyncScheduler scheduler{node.deps, [this](const std::string& host) {
                            calls.push_back(host);
                            Scripted s = ok();
                            if (!outcomes.empty()) {
                              s = outcomes.front();
                              outcomes.pop_front();
                            }
                            node.clock.Advance(s.takes);
                            for (const std::string& h : s.brings) node.store.Add(h);
                            return s.outcome;
                          }};
};

// A fleet of one: every draw hits this node, so it turns to the seeder, by name and then by
// address; the consecutive-success counter follows the last session.
TEST_F(SyncSchedulerTest, FleetOfOneSyncsWithTheSeeder) {
  struct Case {
    const char* name;
    bool seeder;
    std::string seeder_addr;
    std::vector<Scripted> sessions;
    std::vector<std::string> calls;
    int64_t consecutive_ok;
  };
  const std::vector<Case> cases = {
      {"name answers", false, "10.0.0.1", {ok()}, {"seed"}, 1},
      {"address answers", false, "10.0.0.1", {refusedDial(), ok()}, {"seed", "10.0.0.1"}, 1},
      {"neither answers",
       false,
       "10.0.0.1",
       {failedAfter(seconds(2)), refusedDial()},
       {"seed", "10.0.0.1"},
       0},
      {"no address", false, "", {refusedDial()}, {"seed"}, 0},
      {"address is the name", false, "seed", {refusedDial()}, {"seed"}, 0},
      {"this node is the seeder", true, "10.0.0.1", {}, {}, 0},
  };
  hosts({"self"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.settings.SetSeeder(c.seeder);
    node.deps.network.seeder_addr = c.seeder_addr;
    node.counters.ResetConsecutiveOK();
    outcomes.assign(c.sessions.begin(), c.sessions.end());
    calls.clear();
    size_t draws_before = node.random.bounds().size();
    cycle();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(node.random.bounds().size() - draws_before, size_t{kHostDraws});
    EXPECT_EQ(node.counters.ConsecutiveOK(), c.consecutive_ok);
  }
}

TEST_F(SyncSchedulerTest, PreviousHostAndCooldownsArePassedOverInTheFirstChecksOnly) {
  hosts({"a", "b", "c"});
  outcomes = {failedAfter(seconds(2)), ok(), ok(), ok(), ok(), ok()};
  node.random.Script({0});  // a refuses quickly: cooldown 2
  cycle();
  node.random.Script({1});  // b
  cycle();
  node.random.Script({0, 0, 2});  // a's cooldown counts down over two draws, then c
  cycle();
  node.random.Script({0});  // a is free again
  cycle();
  node.random.Script({0, 0, 0, 0, 0});  // the previous host is passed over in checks 1 to 4 only
  cycle();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "a", "a"}));
}

// Three counted failures less than 30 minutes apart remove a host; the seeder (also under the
// full name it gives itself), "localhost", quick refusals and failures further apart never do.
// The removal line quotes the key and the error, which may repeat it: both came from a peer.
TEST_F(SyncSchedulerTest, RemovalAfterThreeCountedFailures) {
  struct Case {
    const char* name;
    std::string host;
    Scripted failure;
    minutes gap;
    int cycles;
    std::string log;  // the removal line, on the third failure
  };
  const std::string kHostile = "w\a\x1b]0;x\a\nforged";
  const std::vector<Case> cases = {
      {"refused dials 29 min apart", "web01", refusedDial(), minutes(29), 3,
       "Removing unreachable host  \"web01\" : \"connect 10.0.0.5:5584: Connection refused\"\n"},
      {"refused dials 31 min apart", "web01", refusedDial(), minutes(31), 5, ""},
      {"sessions failing after 12 s", "web01", failedAfter(seconds(12)), minutes(1), 3,
       "Removing unreachable host  \"web01\" : \"session failed\"\n"},
      {"a key of control bytes", kHostile, unresolved(kHostile), minutes(1), 3,
       "Removing unreachable host  \"w\\a\\x1b]0;x\\a\\nforged\" : "
       "\"lookup w\\a\\x1b]0;x\\a\\nforged: no such host\"\n"},
      {"quick refusals", "web01", failedAfter(seconds(2)), minutes(1), 5, ""},
      {"the seeder", "seed", refusedDial(), minutes(1), 5, ""},
      {"the seeder by its full name", "seed.lab", refusedDial(), minutes(1), 5, ""},
      {"localhost", "localhost", refusedDial(), minutes(1), 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SyncTestNode n("self");
    n.store.Add(c.host);
    n.store.SetSeederName("seed");
    int played = 0;
    SyncScheduler s(n.deps, [&](const std::string&) {
      ++played;
      n.clock.Advance(c.failure.takes);
      return c.failure.outcome;
    });
    testing::LogCapture log;
    for (int i = 1; i <= c.cycles; ++i) {
      s.RunCycle({});
      EXPECT_EQ(n.store.NumDialable(), c.log.empty() || i < 3 ? 1 : 0) << "after failure " << i;
      n.clock.Advance(c.gap);
    }
    EXPECT_EQ(played, c.cycles);
    EXPECT_EQ(log.Finish(), c.log);
  }
}

// Quick refusals by two different peers in a row ask the seeder to register this node again,
// as does a quick refusal by the seeder itself; anything else in between starts the count anew.
TEST_F(SyncSchedulerTest, QuickRefusalsTriggerReregistration) {
  struct Step {
    std::vector<int64_t> draws;
    Scripted session;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int reregistrations;
  };
  const Scripted quick = failedAfter(seconds(2));
  const std::vector<int64_t> a = {0}, b = {1}, c = {2}, seed = {3};
  const std::vector<int64_t> b_again = {1, 1, 1, 1, 1};
  const std::vector<Case> cases = {
      {"two peers in a row", {{a, quick}, {b, quick}}, 1},
      {"the same peer twice", {{a, quick}, {a, quick}}, 0},
      {"the last refuser again", {{a, quick}, {b, quick}, {b_again, quick}}, 2},
      {"a success between", {{a, quick}, {b, ok()}, {c, quick}}, 0},
      {"a mutual dial between", {{a, quick}, {b, mutualSkip()}, {c, quick}}, 0},
      {"a counted failure between", {{a, quick}, {b, failedAfter(seconds(12))}, {c, quick}}, 0},
      {"the seeder refusing quickly", {{seed, quick}}, 1},
      {"the seeder failing slowly", {{seed, failedAfter(seconds(12))}}, 0},
      {"the seeder unreachable", {{seed, refusedDial()}}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::SyncTestNode n("self");
    for (const char* h : {"a", "b", "c", "seed"}) n.store.Add(h);
    n.store.SetSeederName("seed");
    Scripted next;
    SyncScheduler s(n.deps, [&](const std::string&) {
      n.clock.Advance(next.takes);
      return next.outcome;
    });
    for (const Step& step : tc.steps) {
      n.random.Script(step.draws);
      next = step.session;
      s.RunCycle({});
    }
    EXPECT_EQ(n.reregistrations, tc.reregistrations);
    EXPECT_EQ(n.store.NumDialable(), 4);
  }
}

TEST_F(SyncSchedulerTest, EmptyFleetTurnsToTheSeederAndWaits) {
  struct Case {
    const char* name;
    bool seeder;
    std::vector<Scripted> sessions;
    std::vector<std::string> calls;
    int64_t seconds_passed;  // the sessions' time plus the wait
  };
  const std::vector<Case> cases = {
      {"the seeder waits 1 s", true, {}, {}, 1},
      {"seeder unreachable: 30 s", false, {refusedDial()}, {"seed"}, 2 + 30},
      {"seeder refused: 3 s", false, {failedAfter(seconds(4))}, {"seed"}, 4 + 3},
      {"seeder synced, still alone: 3 s", false, {ok()}, {"seed"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.settings.SetSeeder(c.seeder);
    outcomes.assign(c.sessions.begin(), c.sessions.end());
    calls.clear();
    int64_t start = node.clock.UnixSeconds();
    cycle();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(elapsedSeconds(start), c.seconds_passed);
  }
}

TEST_F(SyncSchedulerTest, HostsBroughtByTheSeederAreSyncedInTheSameCycle) {
  outcomes = {Scripted{ok().outcome, seconds(0), {"web01"}}};
  cycle();
  EXPECT_EQ(calls, (std::vector<std::string>{"seed", "web01"}));
  EXPECT_EQ(node.counters.ConsecutiveOK(), 2);
}

TEST(SyncPauseTest, DrawnAroundTheSyncWait) {
  struct Case {
    int64_t sync_wait;
    bool minimal;
    std::vector<int64_t> draws;
    std::vector<int64_t> pauses;
    int64_t bound;
  };
  const std::vector<Case> cases = {
      {3, true, {0, 1, 2}, {1, 2, 3}, 3},  // d = 2
      {2, true, {0, 2}, {1, 3}, 3},        // never below 2
      {121, true, {0, 60}, {30, 90}, 61},  // half the wait
      {10, false, {0, 10}, {5, 15}, 11},
  };
  for (const Case& c : cases) {
    testing::FakeRandom random(c.draws);
    std::vector<int64_t> pauses;
    for (size_t i = 0; i < c.draws.size(); ++i) {
      pauses.push_back(syncPauseSeconds(random, c.sync_wait, c.minimal));
    }
    EXPECT_EQ(pauses, c.pauses) << c.sync_wait;
    EXPECT_EQ(random.bounds(), std::vector<int64_t>(c.draws.size(), c.bound));
  }
}

TEST_F(SyncSchedulerTest, CycleSleepsThePauseBeforeItsSession) {
  hosts({"a"});  // one host: a sync wait of 3 s
  node.settings.SetMinimalMemory(true);
  node.pause_random.Script({2});
  outcomes = {ok()};
  int64_t start = node.clock.UnixSeconds();
  cycle();
  EXPECT_EQ(elapsedSeconds(start), 3);
  EXPECT_EQ(node.pause_random.bounds(), (std::vector<int64_t>{3}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

// The sweep runs on the first cycle and then once 600 s have passed: it clears stale blobs
// and forgets the refusal count.
TEST_F(SyncSchedulerTest, HousekeepingRunsFirstAndEvery600Seconds) {
  node.store.StoreMonotonic("x", node.report("x"));
  hosts({"a", "b", "c"});  // after x: b is drawn by 2, c by 3
  node.clock.Advance(seconds(kStaleBlobAge - 100));
  node.random.Script({2});  // a sweep that finds nothing stale yet, and b refuses quickly
  outcomes = {failedAfter(seconds(2))};
  cycle();
  node.clock.Advance(seconds(200));  // x is stale now
  node.random.Script({3});           // c refuses within the 600 s: a second refuser
  outcomes = {failedAfter(seconds(2))};
  cycle();
  EXPECT_GT(node.store.LoadCanonical("x").zblob.size(), 0u);
  EXPECT_EQ(node.reregistrations, 1);

  node.clock.Advance(kSyncSweepInterval);
  node.random.Script({2});  // b refuses again, but the sweep forgot the count
  outcomes = {failedAfter(seconds(2))};
  cycle();
  EXPECT_EQ(node.store.LoadCanonical("x").zblob.size(), 0u);
  EXPECT_EQ(node.reregistrations, 1);
}

TEST(SeederRefusalTest, OnlyAQuickFailedSessionWithTheSeeder) {
  struct Case {
    bool dialled, ok;
    std::optional<Error> error;
    seconds elapsed;
    std::string host;
    bool is_seeder;
    bool want;
  };
  const std::vector<Case> cases = {
      {true, false, {}, seconds(2), "seed", true, true},
      {true, false, {}, seconds(9), "seed", true, true},
      {true, false, {}, seconds(10), "seed", true, false},
      {true, true, {}, seconds(2), "seed", true, false},
      {false, false, Error("refused"), seconds(2), "seed", true, false},
      {true, false, errMutualDialSkipped, seconds(2), "seed", true, false},
      {true, false, {}, seconds(2), "localhost", true, false},
      {true, false, {}, seconds(2), "web01", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeederRefusal(c.dialled, c.ok, c.error, c.elapsed, c.host, c.is_seeder), c.want)
        << c.host << " " << c.elapsed.count();
  }
}

}  // namespace
}  // namespace hivrel
