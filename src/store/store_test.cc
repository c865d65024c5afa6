/*
 * Tests the core Store. They cover how StoreIfNewer, StoreAlways and StoreMonotonic treat
 * versions, which keys are admitted, and how many control records fit. They also cover synthetic
 * hosts, random dialling, visitors and prefix walks, stats, dictionary coverage and inbound
 * admission. StoreTest cases end with TearDown requiring an empty InvariantViolation. The
 * random-draw test builds its own Store around a FakeRandom so the order of draws is fixed.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

class StoreTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void TearDown() override { EXPECT_EQ(store.InvariantViolation(), ""); }
};

TEST_F(StoreTest, VersionRules) {
  // StoreIfNewer replaces only on a strictly higher version, so the bytes stay those of the first
  // store until version 101 arrives.
  EXPECT_TRUE(store.StoreIfNewer("web01", 100, report("web01", {{"a", "1"}})));
  EXPECT_FALSE(store.StoreIfNewer("web01", 100, report("web01", {{"a", "2"}})));  // equal keeps
  EXPECT_FALSE(store.StoreIfNewer("web01", 99, report("web01", {{"a", "3"}})));
  EXPECT_EQ(store.LoadCanonical("web01").zblob.Bytes(), report("web01", {{"a", "1"}}).Bytes());
  EXPECT_TRUE(store.StoreIfNewer("web01", 101, report("web01", {{"a", "4"}})));
  EXPECT_EQ(store.LoadCanonical("web01").version, 101);

  testing::LogCapture log;
  // A version 3601 seconds ahead of the clock is refused and logged while 3599 is kept, and
  // StoreAlways obeys the same limit.
  EXPECT_FALSE(store.StoreIfNewer("web02", now() + 3601, report("web02")));
  EXPECT_TRUE(store.StoreIfNewer("web03", now() + 3599, report("web03")));
  store.StoreAlways("bin/hivrel", now() + 3601, blob());
  EXPECT_EQ(log.Finish(),
            "Rejecting future-dated version for  web02\n"
            "Rejecting future-dated version for  bin/hivrel\n");
  EXPECT_FALSE(store.LoadCanonical("web02").found);
  EXPECT_FALSE(store.LoadCanonical("bin/hivrel").found);

  store.StoreAlways("bin/hivrel", 50, blob("v50"));
  store.StoreAlways("bin/hivrel", 40, blob("v40"));  // unconditional: an older build replaces
  EXPECT_EQ(store.LoadCanonical("bin/hivrel").version, 40);
}

// The entry transfer acts on the result, so a new key stored at version 0 (or below) counts.
TEST_F(StoreTest, IfNewerReportsEveryStore) {
  EXPECT_TRUE(store.StoreIfNewer("web01", 0, report("web01")));
  EXPECT_FALSE(store.StoreIfNewer("web01", 0, report("web01")));
  // -5 then 0 replaces, while 0 then 0 does not. A refused key such as x/y returns false.
  EXPECT_TRUE(store.StoreIfNewer("web02", -5, report("web02")));
  EXPECT_TRUE(store.StoreIfNewer("web02", 0, report("web02")));
  EXPECT_EQ(store.LoadCanonical("web02").version, 0);
  EXPECT_FALSE(store.StoreIfNewer("x/y", 0, blob()));
}

TEST_F(StoreTest, MonotonicVersions) {
  int64_t first = store.StoreMonotonic("self", report("self"));
  // The first version is the clock second, and a second call within the same second gets one more.
  EXPECT_EQ(first, now());
  EXPECT_EQ(store.StoreMonotonic("self", report("self")), first + 1);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(store.StoreMonotonic("self", report("self")), now());
  // A stored version ahead of the clock (the clock stepped back) still grows.
  store.StoreIfNewer("self", now() + 500, report("self"));
  // A stored now() + 500 makes the next version now() + 501, one above the stored value rather
  // than the clock.
  EXPECT_EQ(store.StoreMonotonic("self", report("self")), now() + 501);
  store.Seed("top", INT64_MAX, report("top"));
  // At INT64_MAX the next version stays INT64_MAX instead of wrapping, and a refused key returns
  // 0.
  EXPECT_EQ(store.StoreMonotonic("top", report("top")), INT64_MAX);
  EXPECT_EQ(store.StoreMonotonic("x/y", blob()), 0);
}

TEST_F(StoreTest, KeyAdmission) {
  // Each case stores at version 10 and expects admission exactly when its log text is empty. This
  // is checked through both the return value and a later load.
  struct Case {
    std::string key;
    std::string log;  // empty when admitted
  } cases[] = {
      {"ack/web01/" + std::string(129, 't'),
       "Rejecting malformed control record  ack/web01/" + std::string(129, 't') + "\n"},
      {"ack/web01/disk/x", "Rejecting malformed control record  ack/web01/disk/x\n"},
      {"dict/0A1B2C3D", "Rejecting malformed control record  dict/0A1B2C3D\n"},
      {"dict/0a1b2c3d", ""},
      {"ack/web01/disk", ""},
      {"rm/web01", ""},
      {"bin/hivrel.exe", ""},
      {"bin/hivrel exe", "Rejecting malformed slashed key  bin/hivrel exe\n"},
      {"x/y", "Rejecting malformed slashed key  x/y\n"},
      {"web01", ""},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(store.StoreIfNewer(c.key, 10, blob()), c.log.empty()) << c.key;
    EXPECT_EQ(log.Finish(), c.log);
    EXPECT_EQ(store.LoadCanonical(c.key).found, c.log.empty()) << c.key;
  }
  StoreStats s = store.Stats();
  EXPECT_EQ(s.Hosts, 1);
  // Meta counts the four admitted slashed keys, bin/hivrel.exe included, and web01 is the only
  // host.
  EXPECT_EQ(s.Meta, 4);
  EXPECT_EQ(s.Bins, 1);
}

// Refused keys come from peers; none of them may stay behind in the intern table.
TEST_F(StoreTest, RefusedKeysAreNotInterned) {
  // Filling 1024 rm records first makes the otherwise valid ack/web01/disk and bin/b fail by the
  // cap, alongside the malformed keys.
  for (int i = 0; i < 1024; ++i) store.StoreIfNewer("rm/h" + std::to_string(i), 1, blob());
  size_t interned = store.InternedTexts();
  testing::LogCapture log;
  // Each key is pushed through every write path, and none may grow the intern table or add a key.
  for (const char* key : {"x/y", "ack/a/b/c", "dict/0A1B2C3D", "ack/web01/disk", "bin/b"}) {
    EXPECT_FALSE(store.StoreIfNewer(key, 1, blob())) << key;
    EXPECT_EQ(store.StoreMonotonic(key, blob()), 0) << key;
    store.StoreAlways(key, 1, blob());
    store.Add(key);
    store.LearnMinimal(key);
  }
  log.Finish();
  EXPECT_EQ(store.InternedTexts(), interned);
  EXPECT_EQ(store.Stats().Keys, 1024);
}

TEST_F(StoreTest, ControlRecordCap) {
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(store.StoreIfNewer("rm/h" + std::to_string(i), 1, blob()));
  testing::LogCapture log;
  // After 1024 rm records an ack key and a bin key are both refused, each with its own log line.
  EXPECT_FALSE(store.StoreIfNewer("ack/h/t", 1, blob()));
  EXPECT_FALSE(store.StoreIfNewer("bin/b", 1, blob()));
  EXPECT_TRUE(store.StoreIfNewer("web01", 1, blob()));  // hosts are never capped
  EXPECT_EQ(
      log.Finish(),
      "Too many control records, rejecting  ack/h/t\nToo many slashed keys, rejecting  bin/b\n");

  // A fixture built for 300 planned hosts lets 1200 control records in.
  testing::StoreFixture big({}, 300);  // four times the planned fleet
  for (int i = 0; i < 1200; ++i)
    ASSERT_TRUE(big.store.StoreIfNewer("rm/h" + std::to_string(i), 1, blob()));
}

TEST_F(StoreTest, SyntheticHostsAreNeverDialled) {
  store.Add("web01");
  // The fake-self keys count as hosts, whether seeded or stored, but only web01 is dialable, so
  // every random pick is web01.
  EXPECT_TRUE(store.Seed("fake-self-1", 5, report("fake-self-1")));
  store.StoreIfNewer("fake-self-2", 5, report("fake-self-2"));
  EXPECT_EQ(store.NumHosts(), 3);
  EXPECT_EQ(store.NumDialable(), 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(store.RandomHost(), "web01");
  EXPECT_FALSE(store.IsHost("fake-self-1"));
  testing::LogCapture log;
  // Seed refuses control and bin keys with a log line.
  EXPECT_FALSE(store.Seed("rm/web01", 1, blob()));
  EXPECT_EQ(log.Finish(), "Rejecting seed of control/bin key  rm/web01\n");
}

// RandomHost takes the dialable key at the index drawn below their number.
TEST(StoreRandomTest, RandomHostDrawsFromTheDialableKeys) {
  testing::StoreFixture f;
  testing::FakeRandom draws({2, 0, 1});
  Store store(f.clock, draws, f.codec, f.addresses, {});
  // With no dialable keys RandomHost returns empty without drawing, which is why only three bounds
  // are recorded.
  EXPECT_EQ(store.RandomHost(), "");
  for (const char* key : {"web01", "web02", "web03", "fake-x"}) store.Add(key);
  // fake-x is synthetic and tiny is minimal, leaving three dialable keys, so each draw is bounded
  // by 3.
  store.LearnMinimal("tiny");
  std::vector<std::string> order = store.DialableSnapshot();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(store.RandomHost(), order[2]);
  EXPECT_EQ(store.RandomHost(), order[0]);
  EXPECT_EQ(store.RandomHost(), order[1]);
  EXPECT_EQ(draws.bounds(), std::vector<int64_t>(3, 3));
}

TEST_F(StoreTest, HostCountDrivesSyncWait) {
  for (int i = 0; i < 16; ++i) store.Add("web" + std::to_string(i));
  // Sixteen hosts give a sync wait of 31. After one removal the wait follows ComputeSyncWait for
  // the 15 that are left.
  EXPECT_EQ(settings.SyncWait(), 31);
  store.Remove("web0");
  EXPECT_EQ(store.NumHosts(), 15);
  EXPECT_EQ(settings.SyncWait(), ComputeSyncWait(60, 15));
}

TEST_F(StoreTest, AddAndRemove) {
  store.Add("web01");
  // Add creates a stub: found, at version 0, with no blob.
  LoadedEntry e = store.LoadCanonical("web01");
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.version, 0);
  EXPECT_TRUE(e.zblob.empty());
  store.StoreIfNewer("ack/web01/disk", 5, blob());
  store.SetSeederName("web01");
  EXPECT_TRUE(store.IsSeeder("web01"));
  // Removing the seeder's key clears the seeder, and removing a key that never existed does
  // nothing.
  store.Remove("web01");
  store.Remove("ack/web01/disk");
  store.Remove("never-there");
  EXPECT_FALSE(store.IsSeeder("web01"));
  StoreStats s = store.Stats();
  EXPECT_EQ(s.Keys, 0);
  EXPECT_EQ(s.Hosts, 0);
  EXPECT_EQ(s.Meta, 0);
}

TEST_F(StoreTest, VisitorsSeeEveryEntry) {
  store.StoreIfNewer("web01", 1, report("web01"));
  store.StoreIfNewer("web02", 2, report("web02"));
  store.StoreIfNewer("rm/web03", 3, blob());
  // Both the snapshot walk and the locked walk see every entry with its blob, and hosts_only drops
  // rm/web03.
  for (bool locked : {false, true}) {
    for (bool hosts_only : {false, true}) {
      std::map<std::string, int64_t> seen;
      auto visit = [&](std::string_view key, int64_t version, const Zblob& z) {
        EXPECT_FALSE(z.empty());
        seen[std::string(key)] = version;
        return true;
      };
      locked ? store.forEachUnderLock(hosts_only, visit) : store.forEach(hosts_only, visit);
      std::map<std::string, int64_t> want = {{"web01", 1}, {"web02", 2}};
      if (!hosts_only) want["rm/web03"] = 3;
      EXPECT_EQ(seen, want);
    }
  }
  int visits = 0;
  // Returning false stops the walk. The second visit returns false, so exactly two visits happen.
  store.forEach(false, [&](std::string_view, int64_t, const Zblob&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
  // The snapshot visitor may write to the store.
  store.forEach(true, [&](std::string_view key, int64_t, const Zblob&) {
    store.StoreMonotonic(std::string(key), report(key));
    return true;
  });
}

TEST_F(StoreTest, PrefixWalkVisitsOnlyThatPrefixInKeyOrder) {
  // ackhost shows that the ack/ prefix, slash included, does not match a plain host key.
  store.StoreIfNewer("ackhost", 1, report("ackhost"));
  store.StoreIfNewer("ack/web01/disk", 2, blob());
  store.StoreIfNewer("ack/web01/cpu", 3, blob());
  store.StoreIfNewer("ack/web02/cpu", 4, blob());
  store.StoreIfNewer("rm/web03", 5, blob());
  store.StoreIfNewer("bin/hivrel", 6, blob("binary"));
  auto walk = [&](std::string_view prefix) {
    std::vector<std::pair<std::string, int64_t>> seen;
    store.forEachWithPrefix(prefix, [&](std::string_view key, int64_t version, const Zblob& z) {
      EXPECT_FALSE(z.empty()) << key;
      seen.emplace_back(key, version);
      return true;
    });
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, int64_t>>;
  // Keys come in sorted order, so cpu precedes disk under web01.
  EXPECT_EQ(walk("ack/"),
            (Seen{{"ack/web01/cpu", 3}, {"ack/web01/disk", 2}, {"ack/web02/cpu", 4}}));
  EXPECT_EQ(walk("ack/web01/"), (Seen{{"ack/web01/cpu", 3}, {"ack/web01/disk", 2}}));
  EXPECT_EQ(walk("rm/"), (Seen{{"rm/web03", 5}}));
  EXPECT_EQ(walk("bin/"), (Seen{{"bin/hivrel", 6}}));
  EXPECT_EQ(walk("dict/"), Seen{});

  // A removed key leaves the walk; the visitor may stop it, and may write to the store.
  store.Remove("ack/web01/cpu");
  EXPECT_EQ(walk("ack/"), (Seen{{"ack/web01/disk", 2}, {"ack/web02/cpu", 4}}));
  int visits = 0;
  // The visitor rewrites the key it is visiting and stops after one visit. The invariant check
  // below shows the index stayed consistent.
  store.forEachWithPrefix("ack/", [&](std::string_view key, int64_t, const Zblob&) {
    store.StoreMonotonic(std::string(key), blob());
    return ++visits < 1;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(store.InvariantViolation(), "");
}

TEST_F(StoreTest, StatsCoverageAndNewestDict) {
  store.StoreIfNewer("web01", 1, report("web01"));
  store.Add("web02");
  store.StoreIfNewer("bin/hivrel", 1, blob("binary"));
  // Two dicts tie at version 7 to exercise the smaller-id rule in NewestDict.
  store.StoreIfNewer("dict/0000000b", 7, blob());
  store.StoreIfNewer("dict/0000000a", 7, blob());
  store.StoreIfNewer("dict/00000001", 5, blob());
  store.Add("dict/000000ff");  // no blob: never the newest
  StoreStats s = store.Stats();
  // Seven keys means two hosts and five slashed keys. web02 and the blobless dict are the two
  // stubs, and web01 with the three stored dicts are the four blobs.
  EXPECT_EQ(s.Keys, 7);
  EXPECT_EQ(s.Hosts, 2);
  EXPECT_EQ(s.Meta, 5);
  EXPECT_EQ(s.Bins, 1);
  EXPECT_EQ(s.BinBytes, static_cast<int64_t>(blob("binary").size()));
  EXPECT_EQ(s.Stubs, 2);
  EXPECT_EQ(s.Blobs, 4);
  EXPECT_EQ(s.Dialable, 2);
  EXPECT_EQ(store.NewestDict(), "0000000a");
  // Of the two hosts only web01 has a blob, so coverage is 1 of 2 until 601 seconds pass.
  EXPECT_EQ(store.DictCoverage(600), std::make_pair(int64_t{1}, int64_t{2}));
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(store.DictCoverage(600), std::make_pair(int64_t{0}, int64_t{2}));
}

TEST_F(StoreTest, InboundAdmission) {
  store.SetSeederName("seed");
  store.Add("seed");
  // Known hosts less the seeder come to 0 here, below 2, so any address is admitted.
  EXPECT_TRUE(store.InboundAllowed("10.9.9.9", nullptr));  // only the seeder known: anyone
  store.Add("web01");
  store.Add("web02");
  // With web01 and web02 known the count reaches 2, so an unknown address now needs a known name.
  EXPECT_FALSE(store.InboundAllowed("10.9.9.9", nullptr));
  EXPECT_TRUE(store.InboundAllowed("127.0.0.1", nullptr));
  EXPECT_TRUE(store.InboundAllowed("::1", nullptr));
  EXPECT_FALSE(store.InboundAllowed("", nullptr));
  EXPECT_FALSE(store.InboundAllowed("%eth0", nullptr));
  store.Alias("10.0.0.1", "web01");
  EXPECT_TRUE(store.InboundAllowed("10.0.0.1", nullptr));
  // The zone suffix is stripped before the alias lookup.
  EXPECT_TRUE(store.InboundAllowed("10.0.0.1%eth0", nullptr));
  auto lookup = [](const std::string& addr) -> std::string {
    return addr == "10.0.0.2" ? "web02.example.lan" : "stranger";
  };
  EXPECT_TRUE(store.InboundAllowed("10.0.0.2", lookup));  // short part of the reverse name
  EXPECT_FALSE(store.InboundAllowed("10.0.0.3", lookup));
}

}  // namespace
}  // namespace hivrel
