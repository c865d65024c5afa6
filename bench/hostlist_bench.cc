// Host range folding of a fleet's names against a plain sort of the same names, side by side
// in one run, at 1,000 and 65,536 names (the largest group the dashboard folds):
//   BM_FoldVsSort/<names>/segments:0   Compress, the folded text alone
//   BM_FoldVsSort/<names>/segments:1   CompressSegments, as the dashboard calls it: the text cut
//                                      into segments, each expanded back to its names
// The names mix zero-padded ranges with gaps, rack-node products, unpadded numbers, dotted
// tails and names without digits, in shuffled order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hostlist/hostlist.h"
#include "side_by_side.h"

namespace hivrel {
namespace {

std::string padded(size_t value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::vector<std::string> fleetNames(size_t n) {
  std::mt19937 rng(11);
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; names.size() < n; ++i) {
    if (rng() % 10 == 0) continue;  // a gap in the numbering
    switch (i % 5) {
      case 0:
        names.push_back("web" + padded(i, 5) + ".example.lan");
        break;
      case 1:
        names.push_back("rack" + std::to_string(i / 64) + "-node" + padded(i % 64, 2));
        break;
      case 2:
        names.push_back("db" + std::to_string(i) + ".dc" + std::to_string(i % 3) + ".lan");
        break;
      case 3:
        names.push_back("cn" + padded(i, 4));
        break;
      default:
        names.push_back("host-" + std::string(1, static_cast<char>('a' + rng() % 26)) +
                        std::to_string(rng() % 1000) + "x.lan");
    }
  }
  std::shuffle(names.begin(), names.end(), rng);
  return names;
}

// segments 0: Compress, 1: CompressSegments.
void BM_FoldVsSort(benchmark::State& state) {
  std::vector<std::string> names = fleetNames(state.range(0));
  bool segments = state.range(1) != 0;
  state.counters["text_bytes"] = static_cast<double>(hostlist::Compress(names).size());
  bench::RunSideBySide(
      state, static_cast<int>(std::max<size_t>(1, 16384 / names.size())), "fold",
      [&](int64_t) {
        if (segments) {
          std::vector<hostlist::Segment> segs = hostlist::CompressSegments(names);
          benchmark::DoNotOptimize(segs.data());
        } else {
          std::string text = hostlist::Compress(names);
          benchmark::DoNotOptimize(text.data());
        }
      },
      "sort",
      [&](int64_t) {
        std::vector<std::string> copy = names;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
      });
}
BENCHMARK(BM_FoldVsSort)
    ->ArgsProduct({{1000, 65536}, {0, 1}})
    ->ArgNames({"names", "segments"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
