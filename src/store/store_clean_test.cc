#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

constexpr int64_t kMaxAge = 72 * 3600;

class StoreCleanTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void TearDown() override { EXPECT_EQ(store.InvariantViolation(), ""); }
};

TEST_F(StoreCleanTest, KeepsTheFourNewestDictionaries) {
  for (int i = 1; i <= 6; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "dict/%08x", i);
    store.StoreIfNewer(key, 100 - i, blob());
  }
  store.ClearStaleBlobs(kMaxAge);
  for (int i = 1; i <= 6; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "dict/%08x", i);
    EXPECT_EQ(store.LoadCanonical(key).found, i <= 4) << key;
  }
  EXPECT_EQ(store.Stats().Meta, 4);
}

TEST_F(StoreCleanTest, SilentHostsBecomeStubsAndTheirRecordsGoOnceGone) {
  store.StoreIfNewer("web01", now(), report("web01"));
  store.StoreIfNewer("ack/web01/disk", now(), blob());
  store.StoreIfNewer("ack/gone/disk", now(), blob());
  store.RemoveRecord("gone", "self", "");
  store.StoreIfNewer("bin/hivrel", now(), blob());
  store.StoreIfNewer("dict/00000001", now(), blob());
  clock.Advance(std::chrono::hours(73));
  store.StoreIfNewer("web02", now(), report("web02"));  // fresh: untouched
  store.ClearStaleBlobs(kMaxAge);

  LoadedEntry web01 = store.LoadCanonical("web01");
  EXPECT_TRUE(web01.found);
  EXPECT_EQ(web01.version, 0);
  EXPECT_TRUE(web01.zblob.empty());
  EXPECT_TRUE(store.IsHost("web01"));
  EXPECT_FALSE(store.LoadCanonical("web02").zblob.empty());
  EXPECT_TRUE(store.LoadCanonical("ack/web01/disk").found);  // web01 is still dialable
  EXPECT_FALSE(store.LoadCanonical("ack/gone/disk").found);
  EXPECT_FALSE(store.LoadCanonical("rm/gone").found);
  EXPECT_FALSE(store.RemovedVersion("gone"));
  EXPECT_FALSE(store.LoadCanonical("bin/hivrel").found);
  EXPECT_TRUE(store.LoadCanonical("dict/00000001").found);

  store.Remove("web01");
  clock.Advance(std::chrono::hours(73));
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_FALSE(store.LoadCanonical("ack/web01/disk").found);
}

// The sweep empties a silent minimal host and takes it out of the minimal set; its next full
// report must make it dialable again, and the inbound gate must let it deliver that report.
TEST_F(StoreCleanTest, SweptMinimalHostComesBackWithItsNextReport) {
  store.StoreIfNewer("tiny", now(), report("tiny", {{"Minimal", "1"}}));
  clock.Advance(std::chrono::hours(73));
  store.Add("web01");
  store.Add("web02");
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_FALSE(store.IsMinimal("tiny"));
  EXPECT_FALSE(store.IsHost("tiny"));
  EXPECT_TRUE(store.LoadCanonical("tiny").zblob.empty());
  auto lookup = [](const std::string& addr) -> std::string {
    return addr == "10.0.0.9" ? "tiny" : "stranger";
  };
  EXPECT_TRUE(store.InboundAllowed("10.0.0.9", lookup));
  EXPECT_FALSE(store.InboundAllowed("10.0.0.10", lookup));

  store.StoreIfNewer("tiny", now(), report("tiny"));
  EXPECT_TRUE(store.IsHost("tiny"));
  EXPECT_EQ(store.NumDialable(), 3);

  // Minimal again after the sweep: back in the set, still not dialled.
  store.StoreIfNewer("tiny", now(), report("tiny", {{"Minimal", "1"}}));
  clock.Advance(std::chrono::hours(73));
  store.Add("web01");
  store.Add("web02");
  store.ClearStaleBlobs(kMaxAge);
  store.StoreIfNewer("tiny", now(), report("tiny", {{"Minimal", "1"}}));
  EXPECT_TRUE(store.IsMinimal("tiny"));
  EXPECT_FALSE(store.IsHost("tiny"));
}

TEST_F(StoreCleanTest, SyntheticHostsGoAtEveryRun) {
  store.Seed("fake-self-1", now(), report("fake-self-1"));
  store.Seed("fake-self-2", now(), report("fake-self-2"));
  store.Add("web01");
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_FALSE(store.LoadCanonical("fake-self-1").found);
}

TEST_F(StoreCleanTest, FoldsDuplicatesAndTrimsNameRecords) {
  store.StoreIfNewer("10.0.0.5", 3, report("10.0.0.5"));
  store.StoreIfNewer("web05", 8, report("web05"));
  // The address learns its name without folding (as if aliased before the entries arrived).
  addresses.Record("10.0.0.5", "web05", now() * 1'000'000'000);
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_EQ(store.LoadCanonical("web05").version, 8);

  store.Alias("10.0.0.6", "web06.example.lan");
  store.StoreIfNewer("web06.example.lan", now(), report("web06.example.lan"));
  store.Alias("10.0.0.7", "old.example.lan");  // never stored: its records go
  store.SetSeederName("web06.example.lan");
  store.RemoveRecord("web09", "self", "");
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_EQ(store.HostForIP("10.0.0.6"), "web06.example.lan");
  EXPECT_EQ(store.HostForIP("10.0.0.7"), "");
  // Every record still reads right after the key texts were re-interned.
  EXPECT_EQ(store.canonicalize("10.0.0.6"), "web06.example.lan");
  EXPECT_TRUE(store.IsSeeder("web06.example.lan"));
  EXPECT_TRUE(store.IsHost("web06.example.lan"));
  EXPECT_TRUE(store.RemovedVersion("web09"));
  store.Alias("10.0.0.6", "web06");
  EXPECT_EQ(store.canonicalize("web06"), "web06.example.lan");
  // Address records older than a day go even when their name lives on.
  clock.Advance(std::chrono::hours(25));
  store.ClearStaleBlobs(kMaxAge);
  EXPECT_EQ(store.HostForIP("10.0.0.6"), "");
}

}  // namespace
}  // namespace hivrel
