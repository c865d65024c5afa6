// A cache refreshed after every change (incremental passes, warm decode memo) must hold exactly
// what a cache built once from the same store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "latency/rtt_code.h"
#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

using testing::CacheFixture;

void expectSameTests(const std::vector<testStat>& a, const std::vector<testStat>& b,
                     const std::string& where) {
  ASSERT_EQ(a.size(), b.size()) << where;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fields = [](const testStat& t) {
      return std::tie(t.test, t.status, t.raw, t.value, t.reporter, t.ver, t.ack);
    };
    EXPECT_EQ(fields(a[i]), fields(b[i])) << where << " test " << i;
  }
}

void expectSameRecord(const hostStat& a, const hostStat& b, const std::string& where) {
  EXPECT_EQ(a.version, b.version) << where;
  EXPECT_EQ(a.crits, b.crits) << where;
  EXPECT_EQ(a.warns, b.warns) << where;
  EXPECT_EQ(a.oks, b.oks) << where;
  EXPECT_EQ(a.critLines, b.critLines) << where;
  expectSameTests(a.tests, b.tests, where);
  ASSERT_EQ(a.reported->size(), b.reported->size()) << where;
  for (size_t i = 0; i < a.reported->size(); ++i) {
    EXPECT_EQ(*(*a.reported)[i].line, *(*b.reported)[i].line) << where << " line " << i;
    EXPECT_EQ((*a.reported)[i].reporter, (*b.reported)[i].reporter) << where << " line " << i;
  }
  EXPECT_EQ(a.rtt, b.rtt) << where;
  EXPECT_EQ(a.lastReporter, b.lastReporter) << where;
  EXPECT_EQ(a.stale, b.stale) << where;
  EXPECT_EQ(a.lastSeen, b.lastSeen) << where;
  EXPECT_EQ(a.staleKey, b.staleKey) << where;
}

// Random reports, acknowledgements, removals and clock moves on one store.
class FleetChanges {
 public:
  FleetChanges(CacheFixture& f, uint32_t seed) : f_(f), rng_(seed) {
    f_.s.store.Alias("10.0.0.7", "db7");
  }

  // One change; returns what it was, for failure messages.
  std::string step() {
    // The address stays known, as it would while db7 keeps syncing.
    f_.s.store.Alias("10.0.0.7", "db7");
    switch (pick(11)) {
      case 0:
      case 1:
      case 2: {
        std::string key = pickOf(kHosts);
        publish(key, ownLines(key));
        return "report of " + key;
      }
      case 3: {
        std::vector<Line> lines;
        for (int i = 0, n = 1 + pick(4); i < n; ++i) lines.push_back(line(pickOf(kSubjects)));
        std::string key = pickOf(kMonitors);
        publish(key, lines);
        return "monitor report of " + key;
      }
      case 4: {
        std::string subject = pickOf(kAcked), test = pickOf(kTests);
        f_.ack(subject, test, pick(4) == 0 ? "  " : "  comment " + std::to_string(pick(3)) + " ");
        return "ack " + subject + " " + test;
      }
      case 5: {
        std::string subject = pickOf(kAcked), test = pickOf(kTests);
        f_.ack(subject, test, "", /*deleted=*/true);
        return "withdraw " + subject + " " + test;
      }
      case 6: {
        std::string host = pickOf(kAcked);
        if (pick(2) == 0) {
          f_.s.store.RemoveRecord(host, "op", "gone");
          return "remove " + host;
        }
        f_.s.store.UnremoveRecord(host);
        return "unremove " + host;
      }
      case 7:
        f_.s.store.Add("stub" + std::to_string(pick(3)));
        return "stub";
      case 8: {
        // A host whose clock runs ahead: untrusted until the version is within the hour.
        Report report;
        report.Append("skewed", 0, "disk", std::to_string(pick(4)));
        // Seeding takes any version; a newer one each time, as every other write has.
        int64_t version = std::max(f_.s.now() + 3500 + pick(200), skewed_version_ + 1);
        skewed_version_ = version;
        f_.s.store.Seed("skewed", version, f_.s.codec.CompressReport(report.Blob()));
        return "skewed at +" + std::to_string(version - f_.s.now());
      }
      default: {
        int64_t seconds = pick(3) == 0 ? pick(5) : pick(700);
        f_.advance(seconds);
        return "clock +" + std::to_string(seconds);
      }
    }
  }

 private:
  static constexpr const char* kHosts[] = {"web1", "web2", "web10", "db7", "Web2", "10.0.0.9"};
  static constexpr const char* kMonitors[] = {"mon", "alpha", "web1", "10.0.0.7"};
  // The subjects lines name; "" stands for the reporter itself.
  static constexpr const char* kSubjects[] = {"web1",     "web2",          "db7", "10.0.0.7",
                                              "printer1", "10.0.0.7%eth0", "",    "web10"};
  static constexpr const char* kAcked[] = {"web1", "web2", "db7", "printer1", "10.0.0.7%eth0"};
  static constexpr const char* kTests[] = {"cpu", "disk", "Disk", "RTT", "swap"};

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  template <size_t N>
  std::string pickOf(const char* const (&options)[N]) {
    return options[pick(N)];
  }

  Line line(std::string host) {
    std::string test = pickOf(kTests);
    std::string value = std::to_string(pick(4));
    if (test == "RTT") {
      std::vector<RTTPair> pairs;
      for (int i = 0, n = pick(40); i < n; ++i) {
        pairs.push_back({"peer" + std::to_string(i), static_cast<uint8_t>(1 + pick(249))});
      }
      value = encodeRTTPairs(pairs);
    }
    return Line{std::move(host), test, static_cast<uint8_t>(pick(3)), value};
  }
  std::vector<Line> ownLines(const std::string& key) {
    std::vector<Line> lines;
    for (int i = 0, n = pick(6); i < n; ++i) lines.push_back(line(pick(5) == 0 ? "" : key));
    if (pick(3) == 0) lines.push_back(line(pickOf(kSubjects)));
    return lines;
  }
  // Several reporters often publish within the same second, so equal versions are common.
  void publish(const std::string& key, const std::vector<Line>& lines) {
    int64_t version = f_.s.now() - (pick(4) == 0 ? pick(900) : 0);
    f_.put(key, version, lines);
  }

  CacheFixture& f_;
  std::mt19937 rng_;
  int64_t skewed_version_ = 0;
};

TEST(StatusCacheDiffTest, RefreshedCacheEqualsFreshOne) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    CacheFixture f;
    FleetChanges changes(f, seed);
    std::string history;
    for (int i = 0; i < 150; ++i) {
      history += changes.step() + "; ";
      f.cache.refreshStats();
      StatusCache fresh(f.deps);
      fresh.refreshStats();

      const StatusSnapshot live = *f.cache.snapshot(), once = *fresh.snapshot();
      std::string where = "seed " + std::to_string(seed) + " after " + history;
      ASSERT_EQ(*live.sorted, *once.sorted) << where;
      ASSERT_EQ(live.totals, once.totals) << where;
      ASSERT_EQ(live.table->size(), once.table->size()) << where;
      for (const auto& [subject, record] : *once.table) {
        auto it = live.table->find(subject);
        ASSERT_NE(it, live.table->end()) << where << " subject " << subject;
        expectSameRecord(*it->second, *record, where + " subject " + subject);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace hivrel
