/*
 * Drives DictBuilder through a Seeder fixture: a store fixture with seeder settings, a fake clock,
 * sync counters and a builder wired to them. Tests fill the store with report texts of chosen size
 * or content, then check GenerateDict's errors, history and log line, the sample rules, gate step
 * counts under coverage, uptime and forced rebuilds, start-up registration order, and the
 * forced-rebuild state.
 */
#include "upkeep/dict_auto_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/text.h"
#include "membership/sync_totals.h"
#include "testing/log_capture.h"
#include "testing/report_fixtures.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `prefix` followed by `n` in decimal.
std::string numbered(std::string_view prefix, int64_t n) {
  return std::string(prefix).append(std::to_string(n));
}

// A report text of exactly `size` bytes that no other index produces.
std::string sized(int index, size_t size) {
  std::string text;
  // Every line carries the index, so texts for different indexes differ; j numbers the lines until
  // the size is reached, and the final resize cuts off the last line.
  for (int j = 0; text.size() < size; ++j) {
    text += numbered("h", index) + numbered("\t0\tcheck", j) +
            numbered("\tvalue ", index * 131 + j) + "\n";
  }
  text.resize(size);
  return text;
}

// A dictionary trained on realistic reports, the first of them its history.
CorpusDict trainedDict() {
  // Trains on realistic reports with the first one as history, giving tests a real dictionary
  // without going through GenerateDict.
  std::vector<std::string> samples = testing::RealisticReports(4, 3);
  Result<CorpusDict> d = BuildCorpusDict(samples[0], samples, 0);
  EXPECT_TRUE(d);
  return d ? *d : CorpusDict{};
}

// A seeder's store, codec, sync counters and dictionary builder on a fake clock.
struct Seeder : testing::StoreFixture {
  Seeder() { settings.SetSeeder(true); }
  void put(std::string_view key, std::string_view text) {
    store.StoreMonotonic(key, codec.Compress(text));
  }
  // `n` hosts with distinct realistic reports.
  void fleet(int n, int from = 0) {
    for (int i = from; i < from + n; ++i) put(numbered("web", i), testing::RealisticReport(i, 1));
  }
  void syncsInARow(int n) {
    for (int i = 0; i < n; ++i) syncs.OutboundResult(true);
  }
  // The dictionary bytes stored under "dict/" + id.
  std::string storedDict(const std::string& id) {
    LoadedEntry e = store.LoadCanonical("dict/" + id);
    return e.found ? *codec.ProbeErr(e.zblob.Bytes()) : "";
  }

  SyncCounters syncs;
  // Declared after syncs, so the counters exist when the builder is constructed; the builder's
  // uptime starts from the fake clock's time at construction.
  DictBuilder builder{store, codec, settings, syncs, clock};
};

TEST(GenerateDictTest, TooFewSamplesOrTooShortAHistory) {
  std::string same = testing::RealisticReport(1, 1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  } cases[] = {
      {"empty store", {}, "need at least 2 distinct host blobs, have 0"},
      {"one host; stubs and control records are no samples",
       {{"web1", same}, {"ack/web1/disk", "{}"}},
       "need at least 2 distinct host blobs, have 1"},
      {"identical reports count once",
       {{"web1", same}, {"web2", same}, {"web3", same}},
       "need at least 2 distinct host blobs, have 1"},
      {"history of 6 bytes",
       {{"a", "aaaaaa"}, {"b", "bbbbbb"}},
       "dictionary history of size 6 < 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seeder s;
    // Every case also holds a stub, which must never become a sample.
    s.store.Add("stub");
    for (const auto& [key, text] : c.entries) s.put(key, text);
    testing::LogCapture log;
    Result<std::string> r = s.builder.GenerateDict();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(s.builder.hasDict());
    EXPECT_EQ(s.codec.NewestDictID(), 0u);
    EXPECT_EQ(log.Finish(), "");
  }
}

TEST(GenerateDictTest, HistoryTakesLeadingBytesOfAllButTheLastSample) {
  // Samples go in key order h0, h1, h2 with these sizes; the history is the listed prefixes.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<std::pair<int, size_t>> history;  // sample index, leading bytes
  } cases[] = {
      {"two samples: the first only", {1000, 3000}, {{0, 1000}}},
      {"two samples: half the total", {3000, 1000}, {{0, 2000}}},
      {"the last sample is left out", {1000, 1000, 4000}, {{0, 1000}, {1, 1000}}},
      {"cut inside the second sample", {3000, 3000, 100}, {{0, 3000}, {1, 50}}},
      {"at most 32 KiB", {40000, 40000, 40000}, {{0, 32768}}},
  };
  // Worked limits: 1000+3000 gives 2000, filled by the whole 1000-byte first sample; 3000+1000
  // gives 2000, all from the first; 6000 gives 3000, but the last sample is excluded; 6100 gives
  // 3050, that is 3000 plus 50; 120000 gives 60000, capped at 32768.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seeder s;
    // Putting samples in reverse key order shows that collectSamples sorts by key, not by
    // insertion.
    for (int i = static_cast<int>(c.sizes.size()) - 1; i >= 0; --i) {
      s.put(numbered("h", i), sized(i, c.sizes[i]));
    }
    std::string history;
    for (auto [index, bytes] : c.history) history += sized(index, c.sizes[index]).substr(0, bytes);

    testing::LogCapture log;
    Result<std::string> id = s.builder.GenerateDict();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, Hex8(DictIDOf(history)));
    EXPECT_TRUE(s.storedDict(*id).ends_with(history));
  }
}

TEST(GenerateDictTest, PublishesRegistersAndLogs) {
  Seeder s;
  s.fleet(3);
  // The stub counts in the coverage total but is no sample, hence 3 of 4 in the log line.
  s.store.Add("stub");
  testing::LogCapture log;
  Result<std::string> id = s.builder.GenerateDict();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  LoadedEntry e = s.store.LoadCanonical("dict/" + *id);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.version, s.now());
  EXPECT_EQ(*InspectDictID(s.storedDict(*id)), std::stoul(*id, nullptr, 16));
  EXPECT_EQ(Hex8(s.codec.NewestDictID()), *id);
  EXPECT_TRUE(s.builder.hasDict());
  EXPECT_EQ(log.Finish(),
            "generated dictionary  dict/" + *id + "  from  3  samples (coverage  3 / 4 )\n");

  // A later build from other reports takes over the report encoder.
  s.clock.Advance(std::chrono::seconds(60));
  // Hosts web10 to web12 add new texts, so the samples change, and with them the dictionary ID.
  s.fleet(3, 10);
  testing::LogCapture quiet;
  Result<std::string> next = s.builder.GenerateDict();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *id);
  EXPECT_EQ(Hex8(s.codec.NewestDictID()), *next);
}

TEST(GenerateDictTest, ARefusedEntryIsNotRegistered) {
  Seeder s;
  s.fleet(2);
  // 1024 control records under ack/web0 make the store refuse the new dict/ key, so nothing is
  // registered or logged as generated.
  for (int i = 0; i < 1024; ++i) s.store.StoreMonotonic(numbered("ack/web0/t", i), s.blob());
  testing::LogCapture log;
  Result<std::string> r = s.builder.GenerateDict();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("dictionary entry dict/[0-9a-f]{8} "
                                                           "refused by the store"));
  EXPECT_EQ(s.codec.NewestDictID(), 0u);
  EXPECT_THAT(log.Finish(), Not(HasSubstr("generated dictionary")));
}

TEST(CollectSamplesTest, KeyOrderDistinctDecodableAtMost512) {
  Seeder s;
  testing::LogCapture log;
  auto text = [](int i) { return sized(i, 80); };
  char key[16];
  // Keys h000 to h599 are put in reverse order; their 600 distinct texts exceed the 512 cap.
  for (int i = 599; i >= 0; --i) {
    std::snprintf(key, sizeof key, "h%03d", i);
    s.put(key, text(i));
  }
  // h000dup sorts right after h000 and repeats its text, so samples[1] is still text(1).
  s.put("h000dup", text(0));
  // These keys sort before h000, so samples[0] being text(0) shows that the empty text, the blob
  // compressed under another codec key and the ack/ record all yield no sample.
  s.put("a-empty", "");
  Codec stranger(std::string(64, 'f'), s.settings);
  s.store.StoreMonotonic("a-stranger", stranger.Compress(sized(1000, 80)));
  s.put("ack/h000/disk", "{}");

  std::vector<std::string> samples = s.builder.collectSamples();
  ASSERT_EQ(samples.size(), 512u);
  EXPECT_EQ(samples[0], text(0));
  EXPECT_EQ(samples[1], text(1));
  EXPECT_EQ(samples[511], text(511));
}

// Runs gate steps until the task ends, at most `limit`; the step it ended on, or 0.
int stepsUntilEnd(DictBuilder& b, int limit) {
  for (int step = 1; step <= limit; ++step) {
    if (!b.RunOnce()) return step;
  }
  return 0;
}

TEST(DictAutoBuildTest, Gate) {
  struct Case {
    const char* name;
    int fresh;
    int stubs;
    bool forced = false;
    int syncs = 0;
    bool hour_up = false;
    int ends_at;  // the step RunOnce returns false on; 0: still waiting after 12
    const char* line = "dictionary auto-build complete: dict/";
  } cases[] = {
      {"a single host never builds", 1, 0, false, 0, true, 0},
      {"a fresh fleet builds on the tenth step", 3, 0, false, 0, false, 10},
      {"an hour of uptime needs no streak", 3, 0, false, 0, true, 1},
      {"exactly 95 percent fresh is enough", 19, 1, false, 0, false, 10},
      {"just under 95 percent never builds", 18, 1, false, 0, true, 0},
      {"forced: nine syncs in a row are too few", 3, 0, true, 9, true, 0},
      {"forced: ten syncs in a row", 3, 0, true, 10, false, 10,
       "dictionary force-rebuild complete: dict/"},
  };
  // Worked cases: one host gives a total under 2; 19 fresh of 20 entries is exactly 95 percent,
  // while 18 of 19 falls short; with the hour up a covered fleet builds on step one, otherwise on
  // step ten; forced runs also need ten syncs, and no syncs arrive during the steps.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Seeder>();
    // Advancing by exactly the shortcut after the builder is made satisfies the uptime condition
    // on the first step.
    if (c.hour_up) s->clock.Advance(dictUptimeShortcut);
    s->settings.SetDictForceRebuild(c.forced);
    s->syncsInARow(c.syncs);
    s->fleet(c.fresh);
    // Each stub adds one to the coverage total without being fresh, which is how 19 of 20 is
    // reached.
    for (int i = 0; i < c.stubs; ++i) s->store.Add(numbered("stub", i));

    testing::LogCapture log;
    EXPECT_EQ(stepsUntilEnd(s->builder, 12), c.ends_at);
    std::string out = log.Finish();
    if (c.ends_at == 0) {
      EXPECT_FALSE(s->builder.hasDict());
      EXPECT_EQ(out, "");
    } else {
      // msgLine separates its parts with a space, hence the space between the prefix and the ID.
      std::string want = std::string(c.line) + ' ' + Hex8(s->codec.NewestDictID()) + '\n';
      EXPECT_THAT(out, HasSubstr(want));
    }
  }
}

TEST(DictAutoBuildTest, EndsAtOnceOffTheSeederAndOnMinimalNodes) {
  for (bool minimal : {false, true}) {
    Seeder s;
    // With minimal false the node is a full non-seeder, and with minimal true a minimal seeder;
    // both make the first RunOnce return false.
    s.settings.SetSeeder(minimal);  // a full non-seeder, or a minimal seeder
    s.settings.SetMinimalMemory(minimal);
    s.clock.Advance(dictUptimeShortcut);
    s.fleet(3);
    std::stop_source stop;
    s.builder.DictAutoBuild(stop.get_token());
    EXPECT_EQ(s.clock.sleeps(), 0);
    EXPECT_FALSE(s.builder.hasDict());
  }
}

TEST(DictAutoBuildTest, TaskChecksTheGateEveryMinute) {
  Seeder s;
  s.fleet(3);
  testing::LogCapture log;
  std::stop_source stop;
  s.builder.DictAutoBuild(stop.get_token());  // returns once built
  // Ten steps with nine one-minute sleeps between them, as the fake clock's time confirms.
  EXPECT_EQ(s.clock.sleeps(), 9);
  EXPECT_EQ(s.now(), testing::StoreFixture::kStart + 9 * 60);
  EXPECT_TRUE(s.builder.hasDict());
  EXPECT_FALSE(s.builder.RunOnce());  // done for the life of the process
}

TEST(DictAutoBuildTest, CoverageBelowTheGateRestartsTheStreak) {
  Seeder s;
  s.fleet(2);
  // Nine covered steps build a streak of nine, one short of the gate.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(s.builder.RunOnce());
  // 2 fresh of 3 gives 200 < 285, so this step resets the streak to zero.
  s.store.Add("late");  // 2 of 3 fresh
  ASSERT_TRUE(s.builder.RunOnce());
  s.store.Remove("late");
  testing::LogCapture log;
  EXPECT_EQ(stepsUntilEnd(s.builder, 12), 10);
}

TEST(DictAutoBuildTest, FailedBuildResetsStreakAndSyncCount) {
  Seeder s;
  s.settings.SetDictForceRebuild(true);
  s.syncsInARow(10);
  std::string same = testing::RealisticReport(0, 1);
  // Three hosts sharing one text give a single distinct sample, so the build started on the tenth
  // step fails.
  for (const char* host : {"web0", "web1", "web2"}) s.put(host, same);
  {
    testing::LogCapture log;
    // Steps one to nine build the streak; the tenth is settled and has ten syncs, so it builds,
    // fails and resets both counts, and still returns true.
    EXPECT_EQ(stepsUntilEnd(s.builder, 10), 0);
    EXPECT_EQ(log.Finish(),
              "dictionary auto-build failed:  need at least 2 distinct host blobs, have 1\n");
  }
  EXPECT_EQ(s.syncs.ConsecutiveOK(), 0);
  // Still armed after the failure, with the sync count back at zero.
  EXPECT_EQ(s.builder.DictForceProgress(), (DictForceState{true, 0, ""}));

  s.fleet(3);
  s.syncsInARow(10);
  testing::LogCapture log;
  EXPECT_EQ(stepsUntilEnd(s.builder, 12), 10);  // a new streak of ten
  std::string id = Hex8(s.codec.NewestDictID());
  EXPECT_THAT(log.Finish(), HasSubstr("dictionary force-rebuild complete: dict/ " + id + "\n"));
  // One more sync shows that the count is read live, not frozen when the build completed.
  s.syncs.OutboundResult(true);
  EXPECT_EQ(s.builder.DictForceProgress(), (DictForceState{false, 11, id}));
}

TEST(DictAutoBuildTest, NothingToDoOnceADictionaryIsInUse) {
  Seeder s;
  s.clock.Advance(dictUptimeShortcut);
  CorpusDict d = trainedDict();
  std::string key = "dict/" + Hex8(d.id);
  Zblob blob = s.codec.Compress(d.dict);
  s.store.StoreIfNewer(key, s.now(), blob);
  // A stored dictionary that the codec does not yet use does not end the task; with no hosts the
  // gate is not covered, so the task keeps waiting.
  EXPECT_TRUE(s.builder.RunOnce());  // stored but not in use yet: keeps waiting

  ASSERT_TRUE(s.codec.RegisterDictBlob(key, blob.Bytes(), s.now()));
  s.settings.SetDictForceRebuild(true);
  // A forced rebuild skips the end-on-existing-dictionary check, even though a dictionary is now
  // in use.
  EXPECT_TRUE(s.builder.RunOnce());  // a forced rebuild still waits
  s.settings.SetDictForceRebuild(false);
  s.fleet(3);
  testing::LogCapture log;
  // Unforced and with the dictionary in use, the task ends without building, so the first
  // dictionary stays newest.
  EXPECT_FALSE(s.builder.RunOnce());
  EXPECT_EQ(log.Finish(), "");
  EXPECT_EQ(s.codec.NewestDictID(), d.id);
}

TEST(InitDictsTest, RegistersOldestFirstAndLogsFailures) {
  Seeder s;
  CorpusDict d = trainedDict();
  Zblob good = s.codec.Compress(d.dict);
  std::string good_key = "dict/" + Hex8(d.id);
  // Dictionary content under keys of other IDs, and a blob that is no dictionary.
  s.store.StoreIfNewer("dict/00000003", 300, good);
  s.store.StoreIfNewer(good_key, 200, good);
  s.store.StoreIfNewer("dict/00000002", 100, good);
  s.store.StoreIfNewer("dict/00000001", 100, good);
  s.store.StoreIfNewer("dict/0000000a", 50, s.blob("not a dictionary"));

  // Versions 50, 100, 100, 200 and 300 fix the order 0a, 01, 02, the good key, 03; 01 and 02 tie
  // and go in key order.
  testing::LogCapture log;
  s.builder.InitDicts();
  std::string out = log.Finish();
  EXPECT_THAT(out, ::testing::StartsWith("Not registering  dict/0000000a  at startup:  "));
  EXPECT_THAT(out, ::testing::EndsWith(
                       "\nNot registering  dict/00000001  at startup:  dict content id mismatch "
                       "for dict/00000001\n"
                       "Not registering  dict/00000002  at startup:  dict content id mismatch "
                       "for dict/00000002\n"
                       "Not registering  dict/00000003  at startup:  dict content id mismatch "
                       "for dict/00000003\n"));
  EXPECT_EQ(s.codec.NewestDictID(), d.id);
  // dict/00000003 is newest by version but fails, so the newest held dictionary is the good one at
  // version 200.
  EXPECT_EQ(s.codec.NewestHeldDictID().version, 200);
}

TEST(InitDictsTest, MinimalNodesRegisterNothing) {
  Seeder s;
  s.settings.SetMinimalMemory(true);
  CorpusDict d = trainedDict();
  // The dictionary is stored, but a minimal node registers none of it.
  s.store.StoreIfNewer("dict/" + Hex8(d.id), 100, s.codec.Compress(d.dict));
  s.builder.InitDicts();
  EXPECT_EQ(s.codec.NewestHeldDictID().id, 0u);
}

TEST(DictForceProgressTest, ArmedOnlyOnAFullSeeder) {
  struct Case {
    bool seeder, minimal, forced;
    DictForceState want;
  } cases[] = {
      {true, false, true, {true, 4, ""}},
      {false, false, true, {}},
      {true, true, true, {}},
      {true, false, false, {}},
  };
  // Only a seeder that is not minimal and has the force flag is armed, reporting the four syncs
  // recorded; every other mix gives the default state.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seeder << c.minimal << c.forced);
    Seeder s;
    s.settings.SetSeeder(c.seeder);
    s.settings.SetMinimalMemory(c.minimal);
    s.settings.SetDictForceRebuild(c.forced);
    s.syncsInARow(4);
    EXPECT_EQ(s.builder.DictForceProgress(), c.want);
  }
}

}  // namespace
}  // namespace hivrel
