/*
 * Pins the staleness grades, last-seen texts and minute keys at fixed ages before kNow; the zone
 * is set to UTC once for the suite so the time text does not depend on the machine's zone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "web/status/status_cache.h"

namespace hivrel {
namespace {

// Each case gives its version as kNow minus an age.
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

class StaleStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(StaleStatusTest, GradeAndTextByAge) {
  struct Case {
    int64_t age;
    uint8_t stale;
    std::string text;
  };
  // Grades switch at 300 s (late) and 600 s (stale); the age text truncates, so 119 minutes still
  // reads 1h and 47 hours reads 1d.
  const Case kCases[] = {
      {0, 0, "2027-01-15 08:00:00 (just now)"},      {59, 0, "2027-01-15 07:59:01 (just now)"},
      {60, 0, "2027-01-15 07:59:00 (1m ago)"},       {299, 0, "2027-01-15 07:55:01 (4m ago)"},
      {300, 1, "2027-01-15 07:55:00 (5m ago)"},      {599, 1, "2027-01-15 07:50:01 (9m ago)"},
      {600, 2, "2027-01-15 07:50:00 (10m ago)"},     {61 * 60, 2, "2027-01-15 06:59:00 (1h ago)"},
      {119 * 60, 2, "2027-01-15 06:01:00 (1h ago)"}, {47 * 3600, 2, "2027-01-13 09:00:00 (1d ago)"},
      {-3600, 0, "2027-01-15 09:00:00 (just now)"},  // an hour ahead is still trusted
  };
  for (const Case& c : kCases) {
    auto [stale, text] = StaleStatus(kNow - c.age, kNow);
    EXPECT_EQ(stale, c.stale) << c.age;
    EXPECT_EQ(text, c.text) << c.age;
  }
}

TEST_F(StaleStatusTest, VersionsThatSayNothingAboutAge) {
  EXPECT_EQ(StaleStatus(0, kNow), std::make_pair(uint8_t{2}, std::string("never reported")));
  // One second past the hour of allowed clock skew; the text shows the raw version instead of a
  // time.
  EXPECT_EQ(StaleStatus(kNow + 3601, kNow),
            std::make_pair(uint8_t{2}, std::string("1800003601 (untrusted version)")));
  EXPECT_EQ(StaleStatus(-5, kNow),
            std::make_pair(uint8_t{2}, std::string("-5 (untrusted version)")));
}

TEST_F(StaleStatusTest, FormatLastSeen) {
  const std::pair<int64_t, std::string> kCases[] = {
      {-10, "just now"},     {0, "just now"},           {59, "just now"},   {60, "1m ago"},
      {3599, "59m ago"},     {3600, "1h ago"},          {86399, "23h ago"}, {86400, "1d ago"},
      {47 * 3600, "1d ago"}, {400 * 86400, "400d ago"},
  };
  for (const auto& [age, text] : kCases) EXPECT_EQ(formatLastSeen(age), text) << age;
}

TEST_F(StaleStatusTest, StaleKeyIsWholeMinutesOfAge) {
  // Whole minutes of age: 3725 s is 62 min 5 s, so the key is 62; a version in the future gives 0.
  EXPECT_EQ(staleKeyFor(kNow - 59, kNow), 0);
  EXPECT_EQ(staleKeyFor(kNow - 60, kNow), 1);
  EXPECT_EQ(staleKeyFor(kNow - 3725, kNow), 62);
  EXPECT_EQ(staleKeyFor(kNow + 500, kNow), 0);
  EXPECT_EQ(staleKeyFor(0, kNow), kNow / 60);
  // now minus INT64_MIN overflows, so the key is pinned at INT64_MAX / 60.
  EXPECT_EQ(staleKeyFor(INT64_MIN, kNow), INT64_MAX / 60);
}

}  // namespace
}  // namespace hivrel
