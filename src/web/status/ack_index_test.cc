/*
 * Tests the acknowledgement helpers: the key joining subject and test, whether the store holds any
 * ack records, which records the index keeps, and how rederiveSubject turns raw test statuses into
 * effective ones and recounts them.
 */
#include <gtest/gtest.h>

#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

using testing::CacheFixture;

TEST(AckIndexTest, AckKeyJoinsWithUnitSeparator) {
  EXPECT_EQ(ackKey("db1", "disk"), std::string("db1\x1f"
                                               "disk"));
}

TEST(AckIndexTest, IndexesLiveCommentsOnly) {
  CacheFixture f;
  EXPECT_FALSE(hasAckRecords(f.s.store));
  // An ack key with no stored blob is skipped, so it alone does not count as a record.
  f.s.store.Add("ack/db1/idle");  // a key without a record yet
  EXPECT_FALSE(hasAckRecords(f.s.store));

  f.ack("db1", "disk", "  replacing it \n");
  f.ack("db1", "cpu", "old news", /*deleted=*/true);
  f.ack("db1", "blank", " \t ");
  f.ack("db2", "disk", "second host");
  f.s.store.StoreMonotonic("ack/db3/load", f.s.codec.Compress("not a record"));
  f.s.store.StoreMonotonic("ack/db4/load", Zblob(std::string_view("bytes that are no blob")));
  EXPECT_TRUE(hasAckRecords(f.s.store));

  // Trimmed comments are kept; a deleted ack, a blank comment and blobs that do not decode to an
  // ack line are all left out.
  AckIndex index = buildAckIndex(f.s.store, f.s.codec);
  EXPECT_EQ(index, (AckIndex{{ackKey("db1", "disk"), "replacing it"},
                             {ackKey("db2", "disk"), "second host"}}));
}

TEST(AckIndexTest, RederiveSetsEffectiveStatuses) {
  hostStat h;
  h.tests = {{"cpu", 2, 2, "99%", "db1", 10, ""},
             {"disk", 2, 2, "full", "db1", 10, ""},
             {"load", 0, 1, "7", "mon", 10, "stale comment"},
             {"mem", 0, 0, "ok", "db1", 10, ""},
             {"swap", 1, 1, "80%", "db1", 10, ""}};
  AckIndex index{{ackKey("db1", "disk"), "on it"}, {ackKey("db1", "mem"), "an OK test"}};
  // An ack turns a failing test's status to 0 and sets its comment, while mem, whose raw status is
  // 0, stays without one. load's stale comment is cleared and its raw 1 stands, so oks are disk
  // and mem, warns are load and swap, and cpu is the only crit.
  rederiveSubject("db1", h, index);

  std::vector<std::pair<uint8_t, std::string>> effective;
  for (const testStat& t : h.tests) effective.emplace_back(t.status, t.ack);
  EXPECT_EQ(effective, (std::vector<std::pair<uint8_t, std::string>>{
                           {2, ""}, {0, "on it"}, {1, ""}, {0, ""}, {1, ""}}));
  EXPECT_EQ(h.oks, 2);
  EXPECT_EQ(h.warns, 2);
  EXPECT_EQ(h.crits, 1);
  EXPECT_EQ(h.critLines, (std::vector<critLine>{{"db1", "cpu", "99%", "db1"}}));

  // With an empty index every status goes back to raw, so disk is critical again and both crit
  // lines return.
  rederiveSubject("db1", h, AckIndex{});
  EXPECT_EQ(h.tests[1].status, 2);
  EXPECT_EQ(h.tests[1].ack, "");
  EXPECT_EQ(h.crits, 2);
  EXPECT_EQ(h.critLines.size(), 2u);
}

}  // namespace
}  // namespace hivrel
