// Reverse look-ups and the local-address choices, with a fake resolver, clock and interfaces.
#include <gtest/gtest.h>

#include <thread>

#include "net/network.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fixture's lister hands back a copy of interfaces_ on every call, so a test changes what
// Network sees by assigning to interfaces_ or editing its members.
class LookupTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  testing::FakeResolver resolver_;
  testing::FakeRandom random_;
  Result<std::vector<NetInterface>> interfaces_ = std::vector<NetInterface>{
      {.name = "eth0",
       .up = true,
       .hardware_addr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
       .addresses = {{10, 0, 0, 9}, {10, 0, 0, 10}}},
      {.name = "eth1",
       .up = true,
       .hardware_addr = {0x02, 0, 0, 0, 0, 0x01},
       .addresses = {{10, 0, 0, 20}}},
  };
  Network net_{clock_, resolver_, random_, [this] { return interfaces_; }};
};

// The boundary holds because an entry stays valid while its age is at most its lifetime; the
// comparison is `<=`.
TEST_F(LookupTest, CacheLifetimes) {
  // An entry whose age equals its lifetime still counts; one second more and the resolver is
  // asked again (past 600 s through a sweep, at 121 s by the lookup itself).
  struct Case {
    bool found;
    int64_t age;
    bool asks_again;
  } cases[] = {
      {true, 600, false},
      {true, 601, true},
      {false, 120, false},
      {false, 121, true},
  };
  // Each case builds a new resolver and Network, so no cache entry carries over from the previous
  // case.
  for (const Case& c : cases) {
    testing::FakeResolver resolver;
    if (c.found) resolver.SetNames("10.0.0.1", {"web01.example.lan"});
    Network net(clock_, resolver, random_);
    std::string want = c.found ? "web01.example.lan" : "10.0.0.1";
    // The first call always reaches the resolver and stores either a positive or a negative entry.
    EXPECT_EQ(net.LookupName("10.0.0.1"), want);
    clock_.Advance(seconds(c.age));
    EXPECT_EQ(net.LookupName("10.0.0.1"), want);
    EXPECT_EQ(resolver.reversed().size(), c.asks_again ? 2u : 1u)
        << (c.found ? "positive " : "negative ") << c.age;
  }
}

// A failed lookup is cached as a negative entry for 120 s. At 119 s the new record is still
// hidden, and at 121 s the entry has expired and the resolver is asked again.
TEST_F(LookupTest, NegativeEntryHidesALaterRecord) {
  EXPECT_EQ(net_.LookupName("10.0.0.1"), "10.0.0.1");
  resolver_.SetNames("10.0.0.1", {"web01"});
  clock_.Advance(seconds(119));
  EXPECT_EQ(net_.LookupName("10.0.0.1"), "10.0.0.1");
  clock_.Advance(seconds(2));
  EXPECT_EQ(net_.LookupName("10.0.0.1"), "web01");
  // Both lookups that reached the resolver were given the full kLookupNameTimeout of 10 s.
  EXPECT_EQ(resolver_.reverse_limits(), (std::vector<milliseconds>(2, milliseconds(10000))));
}

// Leading and trailing dots are trimmed and case is kept. The first candidate that is non-empty
// after trimming wins, and if none is, a negative entry is cached and the address itself is
// returned.
TEST_F(LookupTest, NameForm) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{"web01.example.lan."}, "web01.example.lan"},
      {{"..web01.."}, "web01"},
      {{"", "..", "Web01.Example.LAN"}, "Web01.Example.LAN"},
      {{"db01", "web01"}, "db01"},
      {{"", "."}, "10.0.0.1"},
      {{}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    testing::FakeResolver resolver;
    resolver.SetNames("10.0.0.1", c.names);
    Network net(clock_, resolver, random_);
    EXPECT_EQ(net.LookupName("10.0.0.1"), c.want);
  }
}

// Sixteen threads hold every lookup slot inside the resolver. A seventeenth call then fails
// try_acquire and returns its address at once.
TEST_F(LookupTest, FullSemaphoreReturnsAddressUncached) {
  resolver_.HoldReverse();
  std::vector<std::jthread> lookups;
  for (int i = 0; i < kMaxConcurrentLookups; ++i) {
    lookups.emplace_back([this, i] { net_.LookupName("10.0.1." + std::to_string(i)); });
  }
  // The test waits until all sixteen threads are blocked in the resolver, so every slot is really
  // taken.
  resolver_.AwaitHeld(kMaxConcurrentLookups);
  EXPECT_EQ(net_.LookupName("10.0.2.1"), "10.0.2.1");
  // The seventeenth call never reached the resolver.
  EXPECT_EQ(resolver_.reversed().size(), static_cast<size_t>(kMaxConcurrentLookups));
  resolver_.ReleaseReverse();
  // Destroying the jthreads joins them, so all slots are free again before the next lookup.
  lookups.clear();

  resolver_.SetNames("10.0.2.1", {"db01"});
  // The busy path writes no cache entry, so the record added afterwards is seen at once.
  EXPECT_EQ(net_.LookupName("10.0.2.1"), "db01");  // nothing was cached for it
}

TEST_F(LookupTest, GetLocalIPByReverseName) {
  resolver_.SetNames("10.0.0.9", {"web01.example.lan"});
  resolver_.SetNames("10.0.0.20", {"gw.lan", "db01"});
  struct Case {
    const char* hostname;
    const char* want;
  } cases[] = {
      {"web01", "10.0.0.9"},  {"web01.example.lan", "10.0.0.9"},
      {"db01", "10.0.0.20"},   // an alias counts
      {"Web01", "10.0.0.10"},  // case-sensitive; else the lowest in text order
      {"web", "10.0.0.10"},   {"web01.example", "10.0.0.10"},
  };
  // "web01.example" fails both tests: it is not the whole name, and it is not the part before the
  // first dot, which is "web01".
  for (const Case& c : cases) EXPECT_EQ(net_.GetLocalIP(c.hostname), c.want) << c.hostname;
}

TEST_F(LookupTest, GetLocalIPSharesOneTimeLimit) {
  resolver_.SetNames("10.0.0.9", {"web01"});
  resolver_.AdvanceOnReverse(&clock_, seconds(3));
  // In text order 10.0.0.9 comes last; the 5 s are gone after two lookups.
  EXPECT_EQ(net_.GetLocalIP("web01"), "10.0.0.10");
  EXPECT_EQ(resolver_.reversed(), (std::vector<std::string>{"10.0.0.10", "10.0.0.20"}));
  EXPECT_EQ(resolver_.reverse_limits(),
            (std::vector<milliseconds>{milliseconds(5000), milliseconds(2000)}));
}

TEST_F(LookupTest, LocalAddressesAndMACs) {
  // This is ascending text order, not numeric order.
  EXPECT_EQ(net_.LocalIPs(), (std::vector<std::string>{"10.0.0.10", "10.0.0.20", "10.0.0.9"}));
  // eth1's address maps to eth1's hardware address, not eth0's.
  EXPECT_EQ(net_.GetLocalMAC("10.0.0.20"), "02:00:00:00:00:01");
  LocalMacLookup mac = net_.MacLookup();
  EXPECT_EQ(mac("10.0.0.9"), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(mac("10.0.0.99"), "");
  // Interfaces are read afresh on every call.
  interfaces_->at(1).up = false;
  // A down interface fails ValidIface, so its address disappears from the map.
  EXPECT_EQ(mac("10.0.0.20"), "");

  interfaces_ = std::vector<NetInterface>{};
  // With no interfaces, GetLocalIP returns "" before any reverse lookup.
  EXPECT_EQ(net_.GetLocalIP("web01"), "");
  EXPECT_TRUE(resolver_.reversed().empty());
}

// Every call reads the interfaces again and logs its own failure, so two calls give two identical
// lines.
TEST_F(LookupTest, UnreadableInterfaces) {
  interfaces_ = Error("Operation not permitted");
  testing::LogCapture log;
  EXPECT_TRUE(net_.buildIPMacMap().empty());
  EXPECT_EQ(net_.GetLocalMAC("10.0.0.9"), "");
  EXPECT_EQ(log.Finish(),
            "Can not get network interfaces: Operation not permitted\n"
            "Can not get network interfaces: Operation not permitted\n");
}

}  // namespace
}  // namespace hivrel
