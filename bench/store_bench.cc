// The host store at 10,000 and 100,000 host keys with realistic 1-4 KB blobs:
//   BM_StoreIfNewer   gossip writes (each blob is decoded once, as every write does)
//   BM_LoadCanonical  single lookups
//   BM_VersionList    one walk that builds a version list (varint version, key) of every entry
//   BM_Memory         resident growth of a filled store against the goal of
//                     1.3 x blob bytes + 300 bytes per key (goal_ratio <= 1 meets it)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "config/settings.h"
#include "platform/random.h"
#include "report/codec.h"
#include "store/address_book.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/report_fixtures.h"

namespace hivrel {
namespace {

struct World {
  testing::FakeClock clock{1'800'000'000};
  Settings settings{EnvSettings{}, "1", ExeFacts{}, "bench"};
  Codec codec{NetworkKey({}), settings};
  AddressBook addresses;
  SystemRandom random{5};

  StoreOptions options() {
    return {.host_count_changed = [this](int64_t hosts) { settings.SetSyncWait(hosts); },
            .own_name = [this] { return settings.MyID(); },
            .rm_skew_seconds = settings.env().rm_skew};
  }
};

World& world() {
  static World w;
  return w;
}

std::string keyOf(int i) {
  return "web" + std::to_string(i) + ".dc" + std::to_string(i % 4) + ".example.lan";
}

// Valid blobs of 1 to 4 KB: a report padded with script lines of varied values.
const std::vector<Zblob>& blobPool() {
  static const std::vector<Zblob> pool = [] {
    std::vector<Zblob> out;
    std::mt19937 rng(5);
    for (int i = 0; i < 256; ++i) {
      std::string text = testing::RealisticReport(i, 9);
      size_t target = 1024 + rng() % 3072;
      while (true) {
        Zblob z = world().codec.Compress(text);
        if (z.size() >= target) {
          out.push_back(z);
          break;
        }
        text += "web\t0\tscript" + std::to_string(rng()) + "\tvalue " + std::to_string(rng()) +
                " " + std::to_string(rng()) + "\n";
      }
    }
    return out;
  }();
  return pool;
}

// A private copy, so that every key holds blob bytes of its own.
Zblob freshCopy(int i) { return Zblob(blobPool()[i % blobPool().size()].Bytes()); }

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void fill(Store& store, int keys) {
  for (int i = 0; i < keys; ++i) store.StoreIfNewer(keyOf(i), 1000, freshCopy(i));
}

void BM_StoreIfNewer(benchmark::State& state) {
  int keys = static_cast<int>(state.range(0));
  World& w = world();
  blobPool();
  for (auto _ : state) {
    state.PauseTiming();
    Store store(w.clock, w.random, w.codec, w.addresses, w.options());
    state.ResumeTiming();
    fill(store, keys);
  }
  state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_StoreIfNewer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadCanonical(benchmark::State& state) {
  int keys = static_cast<int>(state.range(0));
  World& w = world();
  Store store(w.clock, w.random, w.codec, w.addresses, w.options());
  fill(store, keys);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.LoadCanonical(keyOf(i++ % keys)).version);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCanonical)->Arg(10000)->Arg(100000);

void BM_VersionList(benchmark::State& state) {
  int keys = static_cast<int>(state.range(0));
  World& w = world();
  Store store(w.clock, w.random, w.codec, w.addresses, w.options());
  fill(store, keys);
  for (auto _ : state) {
    std::string list;
    store.forEachUnderLock(false, [&list](std::string_view key, int64_t version, const Zblob&) {
      for (uint64_t v = static_cast<uint64_t>(version);; v >>= 7) {
        list.push_back(static_cast<char>(v >= 0x80 ? (v | 0x80) : v));
        if (v < 0x80) break;
      }
      list.push_back(static_cast<char>(key.size()));
      list.append(key);
      return true;
    });
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_VersionList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Memory(benchmark::State& state) {
  int keys = static_cast<int>(state.range(0));
  World& w = world();
  blobPool();
  for (auto _ : state) {
    malloc_trim(0);  // earlier runs' freed memory must not count as room for this one
    int64_t before = residentBytes();
    auto store = std::make_unique<Store>(w.clock, w.random, w.codec, w.addresses, w.options());
    fill(*store, keys);
    int64_t growth = residentBytes() - before;
    int64_t blob_bytes = store->Stats().BlobBytes;
    state.counters["blob_bytes"] = static_cast<double>(blob_bytes);
    state.counters["rss_growth"] = static_cast<double>(growth);
    state.counters["overhead_per_key"] = static_cast<double>(growth - blob_bytes) / keys;
    state.counters["goal_ratio"] =
        static_cast<double>(growth) / (1.3 * static_cast<double>(blob_bytes) + 300.0 * keys);
  }
}
BENCHMARK(BM_Memory)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
