// The cost of building one console line from pieces against a hand-written concatenation of
// the same text, and of the trace check while tracing is off. Run side by side in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.h"

namespace {

void BM_FormatLogLine(benchmark::State& state) {
  std::string host = "web01.example.lan";
  for (auto _ : state) {
    std::string line =
        hivrel::FormatLogLine({"Synced with", host, "in", 1234, "ms,", 56789, "bytes"});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_ConcatenatedLine(benchmark::State& state) {
  std::string host = "web01.example.lan";
  for (auto _ : state) {
    std::string line = "Synced with " + host + " in " + std::to_string(1234) + " ms, " +
                       std::to_string(56789) + " bytes\n";
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ConcatenatedLine);

void traced() { hivrel::TraceScope trace; }

void BM_TraceScopeOff(benchmark::State& state) {
  hivrel::SetDebugEnabled(false);
  for (auto _ : state) traced();
}
BENCHMARK(BM_TraceScopeOff);

}  // namespace

BENCHMARK_MAIN();
