/*
 * Unit tests of the status cache built on CacheFixture. Each test writes reports, aliases,
 * acknowledgements or removals into the fixture's store, rebuilds with refreshStats or
 * refreshIfStale, and then reads either the published snapshot or one subject's record through
 * f.stat. Reports are stored with f.put(key, version, lines), and each Line is given as host,
 * test, status and value. An empty host means the reporter itself. The fixture clock also drives
 * the staleness texts, so time-dependent results come from f.advance or f.s.clock rather than from
 * the wall clock.
 */
#include "web/status/status_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "latency/rtt_code.h"
#include "store/rm_payload.h"
#include "testing/log_capture.h"
#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

using testing::CacheFixture;
using Lines = std::vector<Line>;

// Test names in the order the record keeps them, so an expectation checks both membership and
// ordering.
std::vector<std::string> testNames(const hostStat& h) {
  std::vector<std::string> out;
  for (const testStat& t : h.tests) out.push_back(t.test);
  return out;
}

// (reporter, test, value) of every line about a subject, in the record's order.
std::vector<std::string> reportedRows(const hostStat& h) {
  std::vector<std::string> out;
  for (const reportedLine& r : *h.reported) {
    // One string per reported line. A comparison against a literal list then shows the whole
    // grouping order in a single failure message.
    out.push_back(r.reporter + " " + r.line->Test + " " + r.line->Value);
  }
  return out;
}

// One report makes two subjects: web1 from its own line and from the empty-host line, and printer1
// from the line naming it. The expected test order is cpu before Uptime, which plain byte order
// would reverse.
TEST(StatusCacheTest, SubjectsFromAReportersLines) {
  CacheFixture f;
  // Thirty seconds before the fixture clock, so web1 is graded fresh (stale 0) and its text reads
  // 07:59:30 "just now".
  int64_t v = f.s.now() - 30;
  f.put("web1", v,
        {{"web1", "Uptime", 0, "1 day"}, {"printer1", "toner", 1, "low"}, {"", "cpu", 0, "3%"}});
  f.cache.refreshStats();

  EXPECT_EQ(*f.cache.snapshot()->sorted, (std::vector<std::string>{"printer1", "web1"}));
  HostStatPtr web1 = f.stat("web1");
  ASSERT_NE(web1, nullptr);
  EXPECT_EQ(web1->version, v);
  EXPECT_EQ(web1->lastReporter, "web1");
  EXPECT_EQ(web1->stale, 0);
  EXPECT_EQ(web1->lastSeen, "2027-01-15 07:59:30 (just now)");
  EXPECT_EQ(testNames(*web1), (std::vector<std::string>{"cpu", "Uptime"}));
  // Both of web1's lines have status 0, so both count as OK.
  EXPECT_EQ(web1->oks, 2);

  HostStatPtr printer = f.stat("printer1");
  ASSERT_NE(printer, nullptr);
  // printer1 never sent a report of its own, so it has version 0, no lastReporter and the "never
  // reported" text. Its single test still carries web1 as reporter and web1's version.
  EXPECT_EQ(printer->version, 0);
  EXPECT_EQ(printer->lastReporter, "");
  EXPECT_EQ(printer->stale, 2);
  EXPECT_EQ(printer->lastSeen, "never reported");
  ASSERT_EQ(printer->tests.size(), 1u);
  EXPECT_EQ(printer->tests[0].reporter, "web1");
  EXPECT_EQ(printer->tests[0].ver, v);
  EXPECT_EQ(printer->warns, 1);
  EXPECT_EQ(reportedRows(*printer), (std::vector<std::string>{"web1 toner low"}));
}

// Every case runs with its entries in stored order and again reversed, so the expected winner must
// not depend on the order in which entries reach the store.
TEST(StatusCacheTest, WinnerOfATest) {
  struct Entry {
    std::string key;
    int64_t version;
    Lines lines;
  };
  struct Case {
    std::string name, subject;
    std::vector<Entry> entries;
    std::string winner_reporter, winner_value;
  };
  const Case kCases[] = {
      {"own report wins at equal version",
       "db1",
       {{"db1", 100, {{"db1", "disk", 0, "own"}}}, {"alpha", 100, {{"db1", "disk", 1, "foreign"}}}},
       "db1",
       "own"},
      {"own report wins from a key sorting last",
       "zeta",
       {{"zeta", 100, {{"", "disk", 0, "own"}}}, {"alpha", 100, {{"zeta", "disk", 1, "foreign"}}}},
       "zeta",
       "own"},
      {"between foreign reporters the first key wins",
       "db1",
       {{"mon2", 100, {{"db1", "disk", 0, "two"}}}, {"mon1", 100, {{"db1", "disk", 1, "one"}}}},
       "mon1",
       "one"},
      {"a newer version wins",
       "db1",
       {{"db1", 100, {{"db1", "disk", 0, "own"}}}, {"mon", 101, {{"db1", "disk", 2, "newer"}}}},
       "mon",
       "newer"},
      {"the first line of a report stays",
       "db1",
       {{"db1", 100, {{"db1", "disk", 0, "first"}, {"db1", "disk", 2, "second"}}}},
       "db1",
       "first"},
  };
  for (const Case& c : kCases) {
    for (bool reversed : {false, true}) {
      CacheFixture f;
      std::vector<Entry> entries = c.entries;
      if (reversed) std::reverse(entries.begin(), entries.end());
      for (const Entry& e : entries) f.put(e.key, e.version, e.lines);
      f.cache.refreshStats();
      HostStatPtr h = f.stat(c.subject);
      ASSERT_NE(h, nullptr) << c.name;
      const testStat* t = findTest(h->tests, "disk");
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(t->reporter, c.winner_reporter) << c.name;
      EXPECT_EQ(t->value, c.winner_value) << c.name;
      // Losing lines are not discarded. The record's reported list must hold every line of every
      // entry about the subject.
      size_t lines = 0;
      for (const Entry& e : c.entries) lines += e.lines.size();
      EXPECT_EQ(h->reported->size(), lines) << c.name;
    }
  }
}

// Two reporters speak about db1 at the same version, and db1's own report lists "disk b" before
// "disk a".
TEST(StatusCacheTest, ReportedLinesByTestReporterValue) {
  CacheFixture f;
  f.put("db1", 100, {{"db1", "disk", 0, "b"}, {"db1", "Cpu", 0, "x"}, {"db1", "disk", 0, "a"}});
  f.put("mon", 100, {{"db1", "cpu", 1, "y"}, {"db1", "disk", 0, "c"}});
  f.cache.refreshStats();
  // Rows are grouped by test (Cpu, cpu, disk). Within a test they are ordered by reporter and then
  // by value, so "db1 disk a" comes before "db1 disk b" despite its later position in the report.
  EXPECT_EQ(reportedRows(*f.stat("db1")),
            (std::vector<std::string>{"db1 Cpu x", "mon cpu y", "db1 disk a", "db1 disk b",
                                      "mon disk c"}));
  // "Cpu" and "cpu" stay two separate tests.
  EXPECT_EQ(testNames(*f.stat("db1")), (std::vector<std::string>{"Cpu", "cpu", "disk"}));
}

// db1's own line at version 100 beats mon's at 99. Its value has 40 pairs, of which only the first
// 32 end up on the record.
TEST(StatusCacheTest, RTTPairsOfTheWinningLineCappedAt32) {
  CacheFixture f;
  std::vector<RTTPair> pairs;
  for (int i = 0; i < 40; ++i) pairs.push_back({"peer" + std::to_string(i), uint8_t(100 + i)});
  std::string value = encodeRTTPairs(pairs);
  f.put("db1", 100, {{"db1", "RTT", 0, value}});
  f.put("mon", 99, {{"db1", "RTT", 0, encodeRTTPairs({{"old", 7}})}});
  f.cache.refreshStats();
  // Expected value: the winning line's parsed pairs cut to their first 32, as the cache does.
  std::vector<RTTPair> want = ParseRTTValue(value).pairs;
  want.resize(32);
  EXPECT_EQ(f.stat("db1")->rtt, want);
}

TEST(StatusCacheTest, FoldIPSubject) {
  CacheFixture f;
  f.put("db1", 100, {{"db1", "Uptime", 0, "1 day"}});
  f.s.store.Alias("10.0.0.7", "db1");
  f.s.store.Alias("10.0.0.8", "ghost");  // known at the address, but no host of the store
  f.s.store.Alias("10.0.0.11", "mini");
  f.s.store.LearnMinimal("mini");
  // In order: an aliased address folds to its host, also with a %zone suffix; the host name stays
  // as is; an alias to a name the store lacks keeps the address; an unaliased address stays; a
  // minimally learned host folds; an IPv6 name and a bare zone are left unchanged.
  const std::pair<std::string, std::string> kCases[] = {
      {"10.0.0.7", "db1"},
      {"10.0.0.7%eth0", "db1"},
      {"db1", "db1"},
      {"10.0.0.8", "10.0.0.8"},
      {"10.0.0.99", "10.0.0.99"},
      {"10.0.0.11", "mini"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"%eth0", "%eth0"},
  };
  for (const auto& [name, subject] : kCases) EXPECT_EQ(f.cache.foldIPSubject(name), subject);
  // After 901 seconds of fixture time, the alias no longer folds 10.0.0.7.
  f.advance(901);
  EXPECT_EQ(f.cache.foldIPSubject("10.0.0.7"), "10.0.0.7");
}

TEST(StatusCacheTest, IPNamedLinesJoinTheHost) {
  CacheFixture f;
  f.put("db1", 100, {{"db1", "Uptime", 0, "1 day"}});
  f.s.store.Alias("10.0.0.7", "db1");
  // Both mon lines name db1's address, one with an interface suffix, so they land in db1's record.
  // mon is still a subject, through its own key, although no line names it.
  f.put("mon", 100, {{"10.0.0.7", "ping", 0, "ok"}, {"10.0.0.7%eth0", "port", 1, "slow"}});
  f.cache.refreshStats();
  EXPECT_EQ(*f.cache.snapshot()->sorted, (std::vector<std::string>{"db1", "mon"}));
  EXPECT_EQ(testNames(*f.stat("db1")), (std::vector<std::string>{"ping", "port", "Uptime"}));
}

TEST(StatusCacheTest, AcknowledgedTestCountsAsOK) {
  CacheFixture f;
  f.put("db1", f.s.now(), {{"db1", "disk", 2, "full"}, {"db1", "swap", 1, "80%"}});
  // The padded comment " on it " is expected back trimmed to "on it".
  f.ack("db1", "disk", " on it ");
  f.cache.refreshStats();
  HostStatPtr h = f.stat("db1");
  const testStat* disk = findTest(h->tests, "disk");
  // Acknowledging changes only the effective status. raw keeps the reported 2, disk counts as OK,
  // and db1 has no crit lines.
  EXPECT_EQ(disk->status, 0);
  EXPECT_EQ(disk->raw, 2);
  EXPECT_EQ(disk->ack, "on it");
  EXPECT_EQ(h->oks, 1);
  EXPECT_EQ(h->crits, 0);
  EXPECT_TRUE(h->critLines.empty());
  EXPECT_EQ(f.cache.snapshot()->totals,
            (FleetTotals{.oks = 1, .warns = 1, .acked = 1, .fresh = 1, .subjects = 1}));

  // Withdrawing the acknowledgement restores status 2 and puts disk back among the crit lines.
  f.ack("db1", "disk", "", /*deleted=*/true);
  f.cache.refreshStats();
  h = f.stat("db1");
  EXPECT_EQ(findTest(h->tests, "disk")->status, 2);
  EXPECT_EQ(findTest(h->tests, "disk")->ack, "");
  EXPECT_EQ(h->critLines, (std::vector<critLine>{{"db1", "disk", "full", "db1"}}));
}

TEST(StatusCacheTest, RemovedSubjectsAreDropped) {
  CacheFixture f;
  f.put("db1", f.s.now(), {{"db1", "disk", 0, "ok"}});
  f.put("mon", f.s.now(), {{"db1", "ping", 0, "ok"}, {"mon", "ping", 0, "ok"}});
  f.cache.refreshStats();
  EXPECT_NE(f.stat("db1"), nullptr);
  // Removal drops the subject even though mon's report still names db1. Unremoving brings it back
  // on the next rebuild.
  f.s.store.RemoveRecord("db1", "op", "retired");
  f.cache.refreshStats();
  EXPECT_EQ(f.stat("db1"), nullptr);
  EXPECT_EQ(*f.cache.snapshot()->sorted, std::vector<std::string>{"mon"});
  f.s.store.UnremoveRecord("db1");
  f.cache.refreshStats();
  EXPECT_NE(f.stat("db1"), nullptr);
}

// A removal can become known without any key of the store changing (a record noted as it
// arrives, before it is stored); the cached table must drop the subject all the same, and the
// views must see a new generation.
TEST(StatusCacheTest, RemovalWithoutStoreChangeDropsSubject) {
  CacheFixture f;
  f.put("db1", f.s.now(), {{"db1", "disk", 0, "ok"}});
  f.put("db2", f.s.now(), {{"db2", "disk", 0, "ok"}});
  f.cache.refreshStats();
  int64_t g = f.cache.generation();
  std::string json = EncodeRmPayload({"db1", "op", f.s.now(), "retired", false});
  f.s.store.NoteRm("rm/db1", f.s.now(), f.s.codec.Compress(json));
  f.cache.refreshStats();
  EXPECT_EQ(f.stat("db1"), nullptr);
  EXPECT_EQ(*f.cache.snapshot()->sorted, std::vector<std::string>{"db2"});
  // The dropped subject must advance the generation by exactly one, as any change a view shows
  // does.
  EXPECT_EQ(f.cache.generation(), g + 1);
}

TEST(StatusCacheTest, GenerationAdvancesOnChangesOnly) {
  CacheFixture f;
  f.put("db1", f.s.now(), {{"db1", "disk", 0, "ok"}});
  f.put("old", f.s.now() - 2 * 86400, {{"old", "disk", 0, "ok"}});
  f.cache.refreshStats();
  int64_t g = f.cache.generation();
  // The first build of a fresh cache yields generation 1. A second refresh with nothing changed
  // leaves it there.
  EXPECT_EQ(g, 1);
  f.cache.refreshStats();
  EXPECT_EQ(f.cache.generation(), g);
  f.advance(59);  // db1 is still "just now"
  f.cache.refreshStats();
  EXPECT_EQ(f.cache.generation(), g);
  // At 60 seconds db1's text turns to "1m ago". That changes a visible text, which advances the
  // generation.
  f.advance(1);  // db1 turns "1m ago"
  f.cache.refreshStats();
  EXPECT_EQ(f.cache.generation(), g + 1);
  EXPECT_EQ(f.stat("db1")->lastSeen, "2027-01-15 08:00:00 (1m ago)");

  f.s.store.Remove("db1");  // only "old" is left, whose text stays "2d ago" for hours
  f.cache.refreshStats();
  EXPECT_EQ(f.cache.generation(), g + 2);
  // Ten more minutes leave old's "2d ago" text unchanged, so no new generation is published.
  f.advance(600);
  f.cache.refreshStats();
  EXPECT_EQ(f.cache.generation(), g + 2);
  // The minute count still follows the clock, as a full rebuild would set it.
  EXPECT_EQ(f.stat("old")->staleKey, staleKeyFor(f.stat("old")->version, f.s.now()));
}

// A refreshIfStale within 4999 ms of the last rebuild keeps the old snapshot. At 5000 ms it
// rebuilds.
TEST(StatusCacheTest, ThrottledToOneRebuildPerFiveSeconds) {
  CacheFixture f;
  f.put("db1", f.s.now(), {{"db1", "disk", 0, "ok"}});
  f.cache.refreshIfStale();
  f.put("db2", f.s.now(), {{"db2", "disk", 0, "ok"}});
  f.s.clock.Advance(std::chrono::milliseconds(4999));
  f.cache.refreshIfStale();
  EXPECT_EQ(f.stat("db2"), nullptr);
  f.s.clock.Advance(std::chrono::milliseconds(1));
  f.cache.refreshIfStale();
  EXPECT_NE(f.stat("db2"), nullptr);

  f.put("db3", f.s.now(), {{"db3", "disk", 0, "ok"}});
  f.cache.refreshIfStale();
  EXPECT_EQ(f.stat("db3"), nullptr);
  // invalidateSnapshot makes the very next refreshIfStale rebuild, without waiting out the five
  // seconds.
  f.cache.invalidateSnapshot();
  f.cache.refreshIfStale();
  EXPECT_NE(f.stat("db3"), nullptr);
}

TEST(StatusCacheTest, EmptyEntries) {
  CacheFixture f;
  f.s.store.Add("stub1");
  f.cache.refreshStats();
  ASSERT_NE(f.stat("stub1"), nullptr);
  EXPECT_EQ(f.stat("stub1")->lastSeen, "never reported");

  // With minimal memory turned on, stub1 no longer appears, and only db1 with its real report is
  // listed.
  f.s.settings.SetMinimalMemory(true);
  f.put("db1", 100, {{"db1", "disk", 0, "ok"}});
  f.cache.refreshStats();
  EXPECT_EQ(*f.cache.snapshot()->sorted, std::vector<std::string>{"db1"});
}

TEST(StatusCacheTest, UndecodableEntryGivesItsVersionAndIsDecodedOnce) {
  CacheFixture f;
  f.s.store.StoreIfNewer("broken", 100, Zblob(std::string_view("not a blob at all, no tag")));
  testing::LogCapture log;
  f.cache.refreshStats();
  // Putting db1 changes a store key, so this second refresh is a full pass that meets "broken"
  // again. The single logged line shows its decode failure was not repeated.
  f.put("db1", 100, {{"db1", "disk", 0, "ok"}});  // a changed key: the next rebuild is full
  f.cache.refreshStats();
  std::string logged = log.Finish();
  // Counting newlines counts log lines: one failure message in total.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

  HostStatPtr h = f.stat("broken");
  ASSERT_NE(h, nullptr);
  // An entry that cannot be decoded still yields a record with its version and reporter, but with
  // no tests and no lines.
  EXPECT_EQ(h->version, 100);
  EXPECT_EQ(h->lastReporter, "broken");
  EXPECT_TRUE(h->tests.empty());
  EXPECT_TRUE(h->reported->empty());
}

TEST(StatusCacheTest, HostStatForCopiesTheRecord) {
  CacheFixture f;
  f.put("db1", 100, {{"db1", "disk", 1, "90%"}});
  f.cache.refreshStats();
  // hostStatFor returns an optional copy, and an unknown subject gives an empty optional.
  std::optional<hostStat> h = f.cache.hostStatFor("db1");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, 100);
  EXPECT_EQ(h->warns, 1);
  EXPECT_FALSE(f.cache.hostStatFor("db2").has_value());
}

TEST(StatusCacheTest, SnapshotCarriesTheRebuildsTotals) {
  CacheFixture f;
  int64_t now = f.s.now();
  f.put("db1", now, {{"db1", "disk", 2, "full"}, {"printer1", "toner", 0, "ok"}});
  f.put("db2", now - 400, {{"db2", "disk", 2, "full"}, {"db2", "cpu", 1, "90%"}});
  f.ack("db2", "disk", "known");
  f.cache.refreshStats();
  // Three subjects: db1, db2 and printer1, which appears only as a line in db1's report.
  EXPECT_EQ(f.cache.snapshot()->totals,
            (FleetTotals{.oks = 2, .warns = 2, .crits = 2, .acked = 1, .fresh = 1, .subjects = 3}));
}

// Views read and refresh while reports arrive and operations invalidate: every reader sees a
// whole table (the sanitizer builds check the locking).
TEST(StatusCacheTest, ConcurrentViewsAndRebuilds) {
  CacheFixture f;
  std::atomic<bool> done{false};
  std::vector<std::thread> views;
  for (int t = 0; t < 3; ++t) {
    // Each reader keeps refreshing and reading until done. Every put carries one disk line, so any
    // record with other than one test, or a sorted list whose size differs from the table, means a
    // torn snapshot.
    views.emplace_back([&] {
      while (!done.load()) {
        f.cache.refreshIfStale();
        SnapshotPtr v = f.cache.snapshot();
        EXPECT_EQ(v->table->size(), v->sorted->size());
        for (const auto& [subject, h] : *v->table) EXPECT_EQ(h->tests.size(), 1u) << subject;
        f.cache.hostStatFor("web1");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string host = "web" + std::to_string(i % 20);
    // Twenty hosts are written ten times each. The version now+i grows with every put, so each
    // write is newer than the last one for its host.
    f.put(host, f.s.now() + i, {{host, "disk", static_cast<uint8_t>(i % 3), std::to_string(i)}});
    if (i % 7 == 0) f.ack(host, "disk", "seen");
    f.cache.invalidateSnapshot();
  }
  done = true;
  for (std::thread& t : views) t.join();
  // The readers may have stopped before seeing the last puts. A forced rebuild ensures all 20
  // hosts are counted.
  f.cache.invalidateSnapshot();
  f.cache.refreshIfStale();
  EXPECT_EQ(f.cache.snapshot()->table->size(), 20u);
}

}  // namespace
}  // namespace hivrel
