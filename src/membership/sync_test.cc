#include "membership/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "base/log.h"
#include "report/codec.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/sync_test_node.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::eventually;

TcpListener listenLoopback() {
  Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

TcpConnection connectTo(uint16_t port) {
  Result<TcpConnection> c = ConnectTcp("127.0.0.1", port, seconds(3));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// What the other end did to a connection we never wrote on: 0 for an orderly close, -1 with
// errno for a reset; waits at most a few real seconds.
ssize_t awaitClose(const TcpConnection& c) {
  pollfd p{c.fd.get(), POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return 1;
  char b;
  return recv(c.fd.get(), &b, 1, 0);
}

// A node serving its sync listener on a loopback port of its own.
struct ServedNode : testing::SyncTestNode {
  explicit ServedNode(const std::string& name) : SyncTestNode(name) {}
  ~ServedNode() { server = {}; }
  void Serve() {
    server = std::jthread(
        [this](std::stop_token st) { ServeSync(deps, std::span<TcpListener>(&listener, 1), st); });
  }
  // Sessions of this node dial `other`'s listener under `other`'s name.
  void Dials(const std::string& name, const TcpListener& other) {
    resolver.SetAddresses(name, {"127.0.0.1"});
    deps.port = other.local.port;
  }

  TcpListener listener = listenLoopback();
  std::jthread server;
};

TEST(SyncSessionTest, OneSessionConvergesBothWays) {
  ServedNode alpha("alpha"), beta("beta");
  alpha.Dials("beta", beta.listener);
  alpha.store.SetSeederName("beta");
  beta.Serve();
  const int64_t t = alpha.now();
  alpha.store.StoreMonotonic("alpha", alpha.report("alpha"));
  alpha.store.StoreIfNewer("beta", t - 100, alpha.report("beta", {{"Uptime", "old"}}));
  Zblob beta_now = beta.report("beta", {{"Uptime", "new"}});
  beta.store.StoreMonotonic("beta", beta_now);

  SyncOutcome out = syncWith(alpha.deps, "beta", {});
  EXPECT_TRUE(out.dialled);
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.error.has_value());

  // The initiator sent what the responder lacked and took the responder's newer entry.
  EXPECT_EQ(beta.store.LoadCanonical("alpha").version, t);
  LoadedEntry got = alpha.store.LoadCanonical("beta");
  EXPECT_EQ(got.version, t);
  EXPECT_EQ(got.zblob.Bytes(), beta_now.Bytes());
  SyncTotals a = alpha.counters.Snapshot();
  EXPECT_EQ(a.Sessions, 1u);
  EXPECT_EQ(a.SentBlobs, 1u);
  EXPECT_EQ(a.RecvBlobs, 1u);
  EXPECT_TRUE(eventually([&] { return beta.counters.Snapshot().Sessions == 1; }));
  EXPECT_EQ(beta.counters.Snapshot().RecvBlobs, 1u);
  EXPECT_EQ(beta.counters.Snapshot().SentBlobs, 1u);

  EXPECT_EQ(alpha.rtt.RTTStats().samples, 1);  // the connect time, for beta
  EXPECT_EQ(alpha.store.HostForIP("127.0.0.1"), "beta");
  EXPECT_TRUE(Valid(alpha.node_id.Current()));  // beta is the seeder: its local end was noted
  EXPECT_FALSE(alpha.state.OutboundActive("127.0.0.1"));
  // A loopback peer gives no inbound sample.
  EXPECT_EQ(beta.rtt.RTTStats().samples, 0);
}

TEST(SyncSessionTest, UnreachableAndFailedSessionsAreFlaps) {
  ServedNode alpha("alpha");
  {
    TcpListener closed = listenLoopback();
    alpha.Dials("gone", closed);
  }                         // nothing listens there any more
  testing::LogCapture log;  // Dial's own line about the refused attempts
  SyncOutcome out = syncWith(alpha.deps, "gone", {});
  EXPECT_FALSE(out.dialled);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_NE(out.error->message().find("Connection refused"), std::string::npos);

  // A peer that closes at once fails the session after the connection was made.
  TcpListener rude = listenLoopback();
  alpha.Dials("rude", rude);
  std::jthread closer([&] { (void)rude.Accept(); });
  out = syncWith(alpha.deps, "rude", {});
  EXPECT_TRUE(out.dialled);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(alpha.counters.Snapshot().Sessions, 1u);  // counted although it failed
  EXPECT_EQ(alpha.rtt.RTTStats().peers, 2);           // 254 for gone, 253 for rude
  EXPECT_EQ(alpha.rtt.RTTStats().samples, 2);
}

// Both nodes dial each other at once: each skips the other's inbound session, so each
// outbound session fails, and the failure is put down to the mutual dial: no flap. Here the
// test plays the other node with raw sockets, so the order of events is fixed.
TEST(SyncSessionTest, MutualDialSkipRecordsNoFailure) {
  ServedNode alpha("alpha");
  alpha.Serve();
  TcpListener other = listenLoopback();
  alpha.Dials("other", other);
  testing::LogCapture log;
  SetDebugEnabled(true);
  auto outbound = std::async(std::launch::async, [&] { return syncWith(alpha.deps, "other", {}); });
  ASSERT_TRUE(eventually([&] { return alpha.state.OutboundActive("127.0.0.1"); }));

  // The other node's session reaches alpha while alpha's is in progress: skipped, closed.
  TcpConnection theirs = connectTo(alpha.listener.local.port);
  EXPECT_EQ(awaitClose(theirs), 0);
  // The other node skips alpha's session likewise.
  Result<TcpConnection> ours = other.Accept();
  ASSERT_TRUE(ours.has_value());
  ours->fd.reset();

  SyncOutcome out = outbound.get();
  SetDebugEnabled(false);
  EXPECT_TRUE(out.dialled);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, errMutualDialSkipped);
  EXPECT_EQ(alpha.rtt.RTTStats().peers, 0);
  EXPECT_FALSE(alpha.state.OutboundActive("127.0.0.1"));
  std::string text = log.Finish();
  EXPECT_NE(text.find("<-- 127.0.0.1:" + std::to_string(theirs.local.port) +
                      " skipped (outbound active)\n"),
            std::string::npos)
      << text;
}

// Both tasks end when stop is requested: the scheduler in its sleep, the listener in its wait.
TEST(SyncTasksTest, ReturnWhenStopped) {
  testing::SyncTestNode node("alpha");
  node.clock.SetBlockingSleeps(true);
  testing::LogCapture log;  // the seeder cannot be dialled
  std::jthread from([&](std::stop_token st) { SyncFrom(node.deps, st); });
  std::jthread to([&](std::stop_token st) { SyncTo(node.deps, st); });
  // The listener has resolved its address and the scheduler, alone, has tried the seeder and
  // sleeps.
  ASSERT_TRUE(
      eventually([&] { return node.clock.sleeps() > 0 && node.resolver.resolved().size() == 2; }));
  from.request_stop();
  to.request_stop();
  from.join();
  to.join();
  std::vector<std::string> resolved = node.resolver.resolved();
  std::sort(resolved.begin(), resolved.end());
  EXPECT_EQ(resolved, (std::vector<std::string>{"127.0.0.1", "seed"}));
}

TEST(SyncStateTest, SkippedInboundExplainsFailuresFor15Seconds) {
  SyncState state;
  const SyncState::TimePoint t0{seconds(1000)};
  state.recordSkippedInbound("10.0.0.5", t0);
  EXPECT_TRUE(state.skippedRecently("10.0.0.5", t0 + seconds(14)));
  EXPECT_FALSE(state.skippedRecently("10.0.0.6", t0));
  EXPECT_FALSE(state.skippedRecently("10.0.0.5", t0 + seconds(15)));
  EXPECT_FALSE(state.skippedRecently("10.0.0.5", t0));  // the stale record went
  // Adding a skip prunes the old ones.
  state.recordSkippedInbound("10.0.0.7", t0);
  state.recordSkippedInbound("10.0.0.8", t0 + seconds(16));
  EXPECT_FALSE(state.skippedRecently("10.0.0.7", t0));
}

// With the gate on, an address the store cannot tie to a known host is refused, and the line
// is written once per address per 600 s (always in debug mode).
TEST(SyncGateTest, UnknownAddressesAreRefusedAndLoggedSparingly) {
  testing::SyncTestNode node("alpha");
  for (const char* h : {"web01", "web02", "web03"}) node.store.Add(h);
  node.resolver.SetNames("10.0.0.1", {"web01.example.lan"});
  node.resolver.SetAddresses("web01.example.lan", {"10.0.0.1"});
  testing::LogCapture log;
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.9"));
  node.clock.Advance(seconds(599));
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.9"));
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.8"));
  node.clock.Advance(seconds(1));
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.9"));
  EXPECT_TRUE(inboundGate(node.deps, "10.0.0.1"));  // reverse name of a known host
  EXPECT_TRUE(inboundGate(node.deps, "127.0.0.1"));
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.8"));  // logged 1 s ago
  EXPECT_EQ(log.Finish(),
            "Rejecting connection from unknown host  10.9.9.9\n"
            "Rejecting connection from unknown host  10.9.9.8\n"
            "Rejecting connection from unknown host  10.9.9.9\n");
  testing::LogCapture debug_log;
  SetDebugEnabled(true);
  EXPECT_FALSE(inboundGate(node.deps, "10.9.9.8"));
  SetDebugEnabled(false);
  EXPECT_NE(debug_log.Finish().find("Rejecting connection from unknown host  10.9.9.8\n"),
            std::string::npos);

  EnvSettings open = testing::syncTestEnv();
  open.net_gate = false;
  testing::SyncTestNode ungated("alpha", open);
  for (const char* h : {"web01", "web02", "web03"}) ungated.store.Add(h);
  EXPECT_TRUE(inboundGate(ungated.deps, "10.9.9.9"));
  EXPECT_TRUE(ungated.resolver.reversed().empty());
}

// The first piece of a version list that never comes whole: its session holds a slot, and the
// 32 KiB that came, while it waits.
void sendPartOfAList(const TcpConnection& c) {
  std::string part;
  appendUvarint(part, 40'000);
  part += std::string(32768, 'x');
  ASSERT_EQ(send(c.fd.get(), part.data(), part.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(part.size()));
}

// Anyone may write any name into the reverse record of an address of their own: the gate
// takes a reverse name only when it resolves back to the address.
TEST(SyncGateTest, AReverseNameMustResolveBackToTheAddress) {
  testing::SyncTestNode node("alpha");
  for (const char* h : {"web01", "web02", "web03"}) node.store.Add(h);
  node.resolver.SetNames("10.0.0.1", {"web01.example.lan"});
  node.resolver.SetNames("10.0.0.9", {"web02.example.lan"});  // claims a known host
  node.resolver.SetAddresses("web02.example.lan", {"10.0.0.2"});
  node.resolver.SetNames("10.0.0.8", {"web03"});  // claims one that does not resolve
  node.resolver.SetNames("::ffff:10.0.0.7", {"web03.example.lan"});
  node.resolver.SetAddresses("web03.example.lan", {"fe80::1", "10.0.0.7"});
  testing::LogCapture log;
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.1"));  // no forward record at all
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.9"));
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.8"));
  EXPECT_TRUE(inboundGate(node.deps, "::ffff:10.0.0.7"));  // the mapped form is the same address
  // The answer is kept with the reverse entry: the resolver is asked forward once per name.
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.9"));
  EXPECT_TRUE(inboundGate(node.deps, "::ffff:10.0.0.7"));
  std::vector<std::string> forward = node.resolver.resolved();
  EXPECT_EQ(std::count(forward.begin(), forward.end(), "web02.example.lan"), 1);
  EXPECT_EQ(std::count(forward.begin(), forward.end(), "web03.example.lan"), 1);
}

// The name service's new names wait for their address's proof; meanwhile the gate admits the
// address, so that the new node's first session can bring it.
TEST(SyncGateTest, AnAddressJustNamedIsAdmittedUntilItsNameExpires) {
  testing::SyncTestNode node("alpha");
  for (const char* h : {"web01", "web02", "web03"}) node.store.Add(h);
  testing::LogCapture log;
  node.pending.Note("10.0.0.4", "web04", node.clock.Now());
  EXPECT_TRUE(inboundGate(node.deps, "10.0.0.4"));
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.5"));
  node.clock.Advance(kPendingNameLifetime);
  EXPECT_FALSE(inboundGate(node.deps, "10.0.0.4"));
}

// The first frame of a session from a just-named address proves the network key and registers
// the name; a frame under another key proves nothing.
TEST(SyncSessionTest, AJustNamedAddressIsRegisteredByItsFirstVerifiedFrame) {
  ServedNode alpha("alpha"), beta("beta");
  alpha.Serve();
  alpha.pending.Note("127.0.0.1", "beta.example.lan", alpha.clock.Now());

  Codec theirs("another network", alpha.settings);
  Zblob list = theirs.Compress("");
  std::string frame;
  appendUvarint(frame, list.size());
  frame += list.Bytes();
  testing::LogCapture log;  // the refused frame's line
  TcpConnection rogue = connectTo(alpha.listener.local.port);
  ASSERT_EQ(send(rogue.fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(eventually([&] { return alpha.counters.Snapshot().Sessions == 1; }));
  EXPECT_FALSE(alpha.store.LoadCanonical("beta.example.lan").found);
  EXPECT_TRUE(alpha.pending.Holds("127.0.0.1", alpha.clock.Now()));

  beta.Dials("alpha", alpha.listener);
  EXPECT_TRUE(syncWith(beta.deps, "alpha", {}).ok);
  EXPECT_TRUE(alpha.store.IsHost("beta.example.lan"));
  EXPECT_EQ(alpha.store.HostForIP("127.0.0.1"), "beta.example.lan");
  EXPECT_FALSE(alpha.pending.Holds("127.0.0.1", alpha.clock.Now()));
}

TEST(SyncListenerTest, The33rdConnectionIsClosedAtOnce) {
  ServedNode alpha("alpha");
  alpha.Serve();
  std::vector<TcpConnection> clients;
  for (int i = 0; i < kSyncInboundSlots; ++i) {
    clients.push_back(connectTo(alpha.listener.local.port));
    sendPartOfAList(clients.back());
  }
  ASSERT_TRUE(eventually([&] { return alpha.budget.InFlight() == 32768 * kSyncInboundSlots; }))
      << alpha.budget.InFlight();

  // Reset without an exchange: the reset may come while the dial still completes.
  Result<TcpConnection> extra = ConnectTcp("127.0.0.1", alpha.listener.local.port, seconds(3));
  if (extra) {
    EXPECT_EQ(awaitClose(*extra), -1);
    EXPECT_EQ(errno, ECONNRESET);
  } else {
    const std::string& error = extra.error().message();
    EXPECT_TRUE(error.ends_with("Connection reset by peer") ||
                error.ends_with("Transport endpoint is not connected"))
        << error;
  }

  clients.clear();
  ASSERT_TRUE(eventually([&] { return alpha.counters.Snapshot().Sessions == kSyncInboundSlots; }));
  // The slots are free again: a new session is served.
  TcpConnection next = connectTo(alpha.listener.local.port);
  sendPartOfAList(next);
  EXPECT_TRUE(eventually([&] { return alpha.budget.InFlight() == 32768; }));
}

// A peer whose version list stops coming is dropped once the first frame's wait has passed,
// not at the end of the session's 300 s.
TEST(SyncListenerTest, AListThatStopsComingEndsTheSessionAfterTheFirstFrameWait) {
  ServedNode alpha("alpha");
  alpha.Serve();
  TcpConnection slow = connectTo(alpha.listener.local.port);
  sendPartOfAList(slow);
  ASSERT_TRUE(eventually([&] { return alpha.budget.InFlight() == 32768; }));
  alpha.clock.Advance(kFirstFrameWait);
  // Wakes the session, which finds its time up.
  ASSERT_EQ(send(slow.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(eventually([&] { return alpha.counters.Snapshot().Sessions == 1; }));
  EXPECT_EQ(awaitClose(slow), 0);
}

// One address holds at most a few of the 32 slots, however many connections it opens, so the
// others stay for everyone else; loopback peers are local tools and are not counted.
TEST(SyncStateTest, EachAddressHoldsAtMostItsShareOfTheSlots) {
  SyncState state;
  std::vector<std::optional<SyncState::InboundHold>> held;
  for (int i = 0; i < kInboundPerAddress; ++i) {
    held.push_back(state.HoldInbound("10.0.0.5"));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(state.HoldInbound("10.0.0.5"));
  EXPECT_TRUE(state.HoldInbound("10.0.0.6"));
  for (int i = 0; i < kSyncInboundSlots; ++i) {
    held.push_back(state.HoldInbound("127.0.0.1"));
    ASSERT_TRUE(held.back());
  }
  held.front().reset();  // one session from 10.0.0.5 ends
  EXPECT_TRUE(state.HoldInbound("10.0.0.5"));
}

TEST(InboundPeerNameTest, NamesOnlyMeasurableRemotePeers) {
  struct Case {
    std::string ip, recorded, reverse;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "web01", "other", "web01"},  // the store's record comes first
      {"10.0.0.5", "", "web02.example.lan", "web02.example.lan"},
      {"fe80::1", "web01", "", "web01"},
      {"10.0.0.5", "", "10.0.0.5", ""},  // no reverse name: the address, which is unknown
      {"10.0.0.5", "web09", "", ""},     // not measurable
      {"10.0.0.5", "", "", ""},
      {"10.0.0.5", "self", "", ""},
      {"10.0.0.5", "self.example.lan", "", ""},
      {"127.0.0.1", "web01", "", ""},
      {"127.8.9.10", "web01", "", ""},
      {"::1", "web01", "", ""},
      {"::ffff:127.0.0.1", "web01", "", ""},
      {"web01", "web01", "web01", ""},  // not an address
  };
  const std::set<std::string> measurable = {"web01", "web02.example.lan", "self",
                                            "self.example.lan"};
  for (const Case& c : cases) {
    std::string got = InboundPeerName(
        c.ip, [&](const std::string&) { return c.recorded; },
        [&](const std::string&) { return c.reverse; },
        [&](const std::string& n) { return measurable.contains(n); }, "self");
    EXPECT_EQ(got, c.want) << c.ip << " " << c.recorded << " " << c.reverse;
  }
}

TEST(InboundPeerNameTest, MeasurableMeansHostOrMinimalName) {
  testing::StoreFixture f;
  f.store.Add("web01");
  f.store.LearnMinimal("tiny01");
  EXPECT_TRUE(isRTTMeasurable(f.store, "web01"));
  EXPECT_TRUE(isRTTMeasurable(f.store, "tiny01"));
  EXPECT_FALSE(isRTTMeasurable(f.store, "web02"));
}

}  // namespace
}  // namespace hivrel
