/*
 * Exercises removal records and minimal-host handling on a Store built by the fixture. Each test
 * writes through the public calls and reads back through RemovedVersion, RemovedSnapshot,
 * IsMinimal, IsHost and the stored payloads. TearDown then requires InvariantViolation to be
 * empty, so every scenario must also leave the counters and indexes consistent.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

class StoreRemovalsTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void TearDown() override { EXPECT_EQ(store.InvariantViolation(), ""); }
  // Decompresses the blob stored under key, so a test can compare the record's JSON text.
  std::string payloadOf(std::string_view key) {
    return codec.Decompress(store.LoadCanonical(key).zblob.Bytes());
  }
};

TEST_F(StoreRemovalsTest, RemoveThenCancel) {
  store.StoreIfNewer("web01", now() - 50, report("web01"));
  store.RemoveRecord("web01", "self", "decommissioned");
  int64_t removed_at = *store.RemovedVersion("web01");
  // The removal version is the clock second, which the payload's at field also carries. A removal
  // that is not a cancellation has no deleted field.
  EXPECT_EQ(removed_at, now());
  EXPECT_EQ(payloadOf("rm/web01"),
            R"({"host":"web01","by":"self","at":1800000000,"comment":"decommissioned"})");
  EXPECT_EQ(store.RemovedSnapshot(), std::set<std::string>{"web01"});

  testing::LogCapture log;
  store.UnremoveRecord("web01");
  // msgLine puts a space between its parts, hence the doubled spaces around the host.
  EXPECT_EQ(log.Finish(), "Removal canceled,  web01  reported again\n");
  EXPECT_FALSE(store.RemovedVersion("web01"));
  // The cancelling record is written at removed_at + 1 because the clock has not moved and the
  // version must still rise.
  EXPECT_EQ(store.LoadCanonical("rm/web01").version, removed_at + 1);
  EXPECT_EQ(payloadOf("rm/web01"),
            R"({"host":"web01","by":"auto","at":1800000000,"comment":"","deleted":true})");
  store.UnremoveRecord("web01");  // not removed: nothing written
  EXPECT_EQ(store.LoadCanonical("rm/web01").version, removed_at + 1);
}

TEST_F(StoreRemovalsTest, ReportsAfterTheSkewMarginCancelTheRemoval) {
  store.RemoveRecord("web02", "self", "");
  int64_t at = *store.RemovedVersion("web02");
  // The fixture's margin acts as 600 seconds here: at + 600 is not yet past it, and at + 601 is.
  store.ReportArrival("web02", at + 599);
  EXPECT_TRUE(store.RemovedVersion("web02"));
  store.ReportArrival("web02", at + 600);
  EXPECT_TRUE(store.RemovedVersion("web02"));
  testing::LogCapture log;
  store.ReportArrival("web02", at + 601);
  EXPECT_FALSE(store.RemovedVersion("web02"));
  EXPECT_EQ(log.Finish(), "Removal canceled,  web02  reported again\n");

  EnvSettings tight;
  // With no margin, a report one second after the removal already cancels it.
  tight.rm_skew = 0;
  testing::StoreFixture other(tight);
  other.store.RemoveRecord("web03", "x", "");
  other.store.ReportArrival("web03", other.now() + 1);
  EXPECT_FALSE(other.store.RemovedVersion("web03"));
}

// The largest margin means "never cancel"; the sum with the removal time must not wrap.
TEST_F(StoreRemovalsTest, HugeSkewMarginNeverCancels) {
  EnvSettings never;
  never.rm_skew = INT64_MAX;
  testing::StoreFixture f(never);
  f.store.RemoveRecord("web03", "x", "");
  // Even a report at INT64_MAX fails the strict later-than test against the saturated INT64_MAX.
  for (int64_t when : {f.now() + 1, f.now() + 3600, INT64_MAX}) {
    f.store.ReportArrival("web03", when);
    EXPECT_TRUE(f.store.RemovedVersion("web03")) << when;
  }
  // A removal version at the top of the range saturates with the default margin too.
  Zblob record = codec.Compress(R"({"host":"web04","by":"peer","at":5,"comment":""})");
  store.NoteRm("rm/web04", INT64_MAX - 10, record);
  store.ReportArrival("web04", INT64_MAX);
  EXPECT_EQ(store.RemovedVersion("web04"), INT64_MAX - 10);
}

TEST_F(StoreRemovalsTest, PeerRecordsApplyByTheirKey) {
  // The payload names WEB04.example.lan, yet the removal lands on web04 because NoteRm takes the
  // host from the key.
  Zblob record = codec.Compress(R"({"host":"WEB04.example.lan","by":"peer","at":5,"comment":""})");
  store.StoreIfNewer("rm/web04", 77, record);
  store.NoteRm("rm/web04", 77, record);
  EXPECT_EQ(store.RemovedVersion("web04"), 77);
  Zblob cancel =
      codec.Compress(R"({"host":"web04","by":"auto","at":6,"comment":"","deleted":true})");
  store.NoteRm("rm/web04", 78, cancel);
  EXPECT_FALSE(store.RemovedVersion("web04"));
  // Malformed records are ignored.
  store.NoteRm("rm/", 1, record);
  store.NoteRm("rm/a/b", 1, record);
  store.NoteRm("rm/web05", 1, codec.Compress("not json"));
  store.NoteRm("rm/web05", 1, Zblob());
  EXPECT_TRUE(store.RemovedSnapshot().empty());
}

TEST_F(StoreRemovalsTest, InitRemovalsReadsStoredRecords) {
  store.StoreIfNewer("rm/web06", 50,
                     codec.Compress(R"({"host":"web06","by":"p","at":1,"comment":""})"));
  store.StoreIfNewer(
      "rm/web07", 51,
      codec.Compress(R"({"host":"web07","by":"p","at":1,"comment":"","deleted":true})"));
  store.InitRemovals();
  EXPECT_EQ(store.RemovedVersion("web06"), 50);
  EXPECT_FALSE(store.RemovedVersion("web07"));
}

TEST_F(StoreRemovalsTest, MinimalLineTogglesDialability) {
  // A Minimal value of 1 for the reporting host makes web08 minimal and undialled. The next report
  // without that line makes it dialable again.
  store.StoreIfNewer("web08", 1, report("web08", {{"Minimal", "1"}}));
  EXPECT_TRUE(store.IsMinimal("web08"));
  EXPECT_FALSE(store.IsHost("web08"));
  EXPECT_EQ(store.Stats().MinimalHosts, 1);
  store.StoreIfNewer("web08", 2, report("web08", {{"Uptime", "1"}}));
  EXPECT_FALSE(store.IsMinimal("web08"));
  EXPECT_TRUE(store.IsHost("web08"));
  // The line must speak of the reporting host itself, with the value exactly "1".
  store.StoreIfNewer("web08", 3, report("other", {{"Minimal", "1"}}));
  store.StoreIfNewer("web09", 3, report("web09", {{"Minimal", "yes"}}));
  EXPECT_TRUE(store.MinimalSnapshot().empty());
  // The empty host field counts as the reporting host itself.
  store.StoreIfNewer("web09", 4, codec.CompressReport("\t0\tMinimal\t1\n"));
  EXPECT_EQ(store.MinimalSnapshot(), std::set<std::string>{"web09"});
}

TEST_F(StoreRemovalsTest, LearnMinimalAndTheSeeder) {
  // An unknown host learned as minimal gets an entry that counts as a host but is not dialable.
  store.LearnMinimal("web10");
  EXPECT_TRUE(store.IsMinimal("web10"));
  EXPECT_EQ(store.NumHosts(), 1);
  EXPECT_EQ(store.NumDialable(), 0);
  store.LearnMinimal("fake-self-1");
  EXPECT_FALSE(store.IsMinimal("fake-self-1"));

  store.SetSeederName("seed");
  // The seeder stays dialable whether it is told it is minimal directly or through its own report.
  store.LearnMinimal("seed");
  EXPECT_FALSE(store.IsMinimal("seed"));
  EXPECT_TRUE(store.IsHost("seed"));
  store.StoreIfNewer("seed", 5, report("seed", {{"Minimal", "1"}}));
  EXPECT_TRUE(store.IsHost("seed"));
  // A minimal host that becomes the seeder is dialled again.
  store.SetSeederName("web10");
  EXPECT_FALSE(store.IsMinimal("web10"));
  EXPECT_TRUE(store.IsHost("web10"));
}

TEST_F(StoreRemovalsTest, LiveHosts) {
  store.Add("web11.example.lan");
  store.LearnMinimal("tiny");
  store.SetSeederName("seed");
  // self is the fixture's own name, and tiny.example.lan is live through its short name tiny.
  for (const char* live : {"self", "seed", "web11.example.lan", "tiny", "tiny.example.lan"})
    EXPECT_TRUE(store.hasLiveHost(live)) << live;
  EXPECT_FALSE(store.hasLiveHost("gone"));
  EXPECT_FALSE(store.hasLiveHost("web11"));  // a short name alone says nothing of its full name
}

}  // namespace
}  // namespace hivrel
