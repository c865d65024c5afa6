#include "upkeep/version_range.h"

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace hivrel {
namespace {

using testing::StoreFixture;

TEST(VersionStatusTest, OwnVersionAgainstTheFleet) {
  struct Case {
    int64_t own;
    VersionRange range;
    uint8_t want;
  } cases[] = {
      {100, {}, 0},               // a fleet of one
      {100, {90, 100, true}, 0},  // own is the newest
      {95, {90, 100, true}, 1},   // between
      {90, {90, 100, true}, 2},   // at the oldest, a newer build exists
      {80, {90, 100, true}, 2},   // below the oldest
      {90, {90, 90, true}, 0},    // own equals the newest
      {0, {90, 90, true}, 2},     // a version that is not an integer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionStatusFor(c.own, c.range), c.want) << c.own;
  }
}

struct VersionRangeTest : ::testing::Test {
  void put(std::string_view host, int64_t version,
           std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
    ASSERT_TRUE(f.store.StoreIfNewer(host, version, f.report(host, lines)));
  }
  StoreFixture f;
  FleetVersionRange range{f.store, f.codec, f.settings};
};

TEST_F(VersionRangeTest, OtherHostsGiveTheRange) {
  put("self", 1, {{"Hivrel.Version", "50"}});  // the own report never counts
  put("a", 1, {{"Hivrel.Version", "90"}});
  put("b", 1, {{"Uptime", "1"}, {"Hivrel.Version", "100"}});
  put("c", 1, {{"Hivrel.Version", "abc"}});  // does not parse
  put("d", 1, {{"Uptime", "1"}});            // no version line
  put("e", 1, {{"Hivrel.Version", "0"}});    // not positive
  EXPECT_EQ(range.Range(), (VersionRange{90, 100, true}));
}

TEST_F(VersionRangeTest, NoOtherHostGivesNothing) {
  put("self", 1, {{"Hivrel.Version", "50"}});
  EXPECT_EQ(range.Range(), VersionRange{});
}

TEST_F(VersionRangeTest, OnlyTheHostsOwnLineCounts) {
  // A script on "a" reported a foreign host's version first.
  std::string text = "printer\t0\tHivrel.Version\t999\na\t0\tHivrel.Version\t90\n";
  ASSERT_TRUE(f.store.StoreIfNewer("a", 1, f.codec.CompressReport(text)));
  EXPECT_EQ(range.Range(), (VersionRange{90, 90, true}));
}

TEST_F(VersionRangeTest, ANewerEntryIsReadAgainAndRemovedHostsArePruned) {
  put("a", 1, {{"Hivrel.Version", "90"}});
  put("b", 1, {{"Hivrel.Version", "95"}});
  EXPECT_EQ(range.Range(), (VersionRange{90, 95, true}));
  put("a", 2, {{"Hivrel.Version", "120"}});
  EXPECT_EQ(range.Range(), (VersionRange{95, 120, true}));

  f.store.Remove("b");
  EXPECT_EQ(range.cachedForTest(), 2u);
  range.fvrPrune();
  EXPECT_EQ(range.cachedForTest(), 1u);
  EXPECT_EQ(range.Range(), (VersionRange{120, 120, true}));
}

}  // namespace
}  // namespace hivrel
