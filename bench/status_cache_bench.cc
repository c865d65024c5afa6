// The dashboard's status cache over a store of 10,000 hosts, each with a realistic report of
// 52 lines, side by side in one run (see side_by_side.h):
//   BM_ColdRebuildVsDecode  a full rebuild by a new cache (nothing memoised) against the bare
//                           decode and parse of the same blobs, each report kept as the cache
//                           keeps its lines; neither side's teardown is timed; goal: ratio <= 3
//   BM_WarmRebuildVsCold    a rebuild after 1% of the hosts published a new report, by a cache
//                           that has been refreshed all along, against the cold full rebuild;
//                           the ratio is the share of the cold cost a routine refresh pays
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/sync_totals.h"
#include "platform/random.h"
#include "report/codec.h"
#include "report/host_entry.h"
#include "side_by_side.h"
#include "store/address_book.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/report_fixtures.h"
#include "upkeep/dict_auto_build.h"
#include "web/status/status_cache.h"

namespace hivrel {
namespace {

constexpr int kHosts = 10000;
constexpr int kChanged = kHosts / 100;
constexpr int64_t kNow = 1'800'000'000;

struct Fleet {
  testing::FakeClock clock{kNow};
  Settings settings{EnvSettings{}, "1", ExeFacts{}, "bench"};
  Codec codec{NetworkKey({}), settings};
  AddressBook addresses;
  SystemRandom random{5};
  Store store{
      clock, random, codec, addresses,
      StoreOptions{.host_count_changed = {}, .own_name = [this] { return settings.MyID(); }}};
  SyncCounters syncs;
  RTTTable rtt{clock, [](std::string_view) { return std::optional<std::string>(); }, 600, 600};
  DictBuilder dict{store, codec, settings, syncs, clock};
  WebDeps deps{settings, clock, store, codec, rtt, dict};

  std::vector<std::string> keys;
  std::vector<HostEntry> entries;
  // Two further reports for each of the first kChanged hosts, published in turn.
  std::vector<std::string> next_texts[2];
  int64_t next_version = kNow;

  Fleet() {
    for (int i = 0; i < kHosts; ++i) {
      std::string text = testing::RealisticReport(i, 1);
      keys.push_back(text.substr(0, text.find('\t')));
      // Hosts report once a minute, each at its own second.
      int64_t version = kNow - i % 60;
      entries.emplace_back(version, codec.CompressReport(text));
      store.StoreIfNewer(keys.back(), version, entries.back().zblob(), text);
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kChanged; ++i)
        next_texts[round].push_back(testing::RealisticReport(i, 2 + round));
    }
  }

  // 1% of the hosts publish a new report. The blobs are made here but their text is handed to
  // the store, so the store does not decode them: the rebuild alone pays for that.
  void publishRound(int64_t round) {
    ++next_version;
    for (int i = 0; i < kChanged; ++i) {
      const std::string& text = next_texts[round % 2][i];
      store.StoreIfNewer(keys[i], next_version, codec.CompressReport(text), text);
    }
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

// Frees what a side built on a thread of its own while this one waits: the sides are timed by
// this thread's CPU clock, so a side's time is what building took, not tearing down.
template <typename T>
void dropElsewhere(T built) {
  std::thread([b = std::move(built)]() mutable { T dropped = std::move(b); }).join();
}

// A new cache's first rebuild.
void coldRebuild(Fleet& f) {
  auto cache = std::make_unique<StatusCache>(f.deps);
  cache->refreshStats();
  benchmark::DoNotOptimize(cache->snapshot()->table->size());
  dropElsewhere(std::move(cache));
}

// The same blobs decoded and parsed, every report kept as the cache keeps the decoded lines.
void decodeAll(Fleet& f) {
  std::vector<Report> reports;
  reports.reserve(f.entries.size());
  for (const HostEntry& e : f.entries) reports.push_back(e.ReportWeb(f.codec));
  dropElsewhere(std::move(reports));
}

void BM_ColdRebuildVsDecode(benchmark::State& state) {
  Fleet& f = fleet();
  // The first build of either kind pays for fresh pages of memory; the steady state is timed.
  coldRebuild(f);
  decodeAll(f);
  bench::RunSideBySide(
      state, 1, "rebuild", [&](int64_t) { coldRebuild(f); }, "decode",
      [&](int64_t) { decodeAll(f); });
}
BENCHMARK(BM_ColdRebuildVsDecode)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_WarmRebuildVsCold(benchmark::State& state) {
  Fleet& f = fleet();
  StatusCache warm(f.deps);
  warm.refreshStats();
  bench::RunSideBySide(
      state, 1, "warm",
      [&](int64_t i) {
        f.publishRound(i);
        warm.refreshStats();
      },
      "cold", [&](int64_t) { coldRebuild(f); });
}
BENCHMARK(BM_WarmRebuildVsCold)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
