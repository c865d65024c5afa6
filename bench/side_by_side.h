// Two variants of the same work timed in alternating batches inside one benchmark loop, so
// both see the same clock speed, caches and neighbours; separate benchmarks run minutes apart
// and their ratio swung by tens of percent between runs. Batches are timed by the thread's own
// CPU clock, so time spent preempted by other processes counts for neither; work that spans
// threads passes the process's CPU clock instead. The ratio is the figure; the per-item times
// are there to read it by.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <string>

namespace hivrel::bench {

// Each benchmark iteration runs `batch` items of `ours`, then `batch` of `bare` (the order
// flips every iteration), each called with a running item index. Counters: <name>_us per item
// for both, `ratio` = ours / bare and `overhead` = ratio - 1.
template <typename Ours, typename Bare>
void RunSideBySide(benchmark::State& state, int batch, const std::string& ours_name, Ours&& ours,
                   const std::string& bare_name, Bare&& bare,
                   clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  auto cpuNs = [clock] {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  };
  int64_t ours_ns = 0, bare_ns = 0, ours_next = 0, bare_next = 0, iteration = 0;
  auto timeBatch = [&](auto& run, int64_t& next) {
    int64_t start = cpuNs();
    for (int i = 0; i < batch; ++i) run(next++);
    return cpuNs() - start;
  };
  for (auto _ : state) {
    if (iteration++ % 2 == 0) {
      ours_ns += timeBatch(ours, ours_next);
      bare_ns += timeBatch(bare, bare_next);
    } else {
      bare_ns += timeBatch(bare, bare_next);
      ours_ns += timeBatch(ours, ours_next);
    }
  }
  auto perItemUs = [](int64_t ns, int64_t items) {
    return static_cast<double>(ns) / 1000.0 / static_cast<double>(items);
  };
  double ours_us = perItemUs(ours_ns, ours_next);
  double bare_us = perItemUs(bare_ns, bare_next);
  state.counters[ours_name + "_us"] = ours_us;
  state.counters[bare_name + "_us"] = bare_us;
  state.counters["ratio"] = ours_us / bare_us;
  state.counters["overhead"] = ours_us / bare_us - 1;
}

}  // namespace hivrel::bench
