// One batch of 40 trivial check scripts (each prints one OK line) through ScriptStatus:
//   BM_DirectBatch   the scripts run directly (no common.sh, HIVREL_SCRIPTS_POOL=0), against
//                    bare posix_spawn and waitpid of /bin/true 40 times
//   BM_PooledBatch   the same scripts beside a common.sh, through the one default pool shell,
//                    against the same bare starts
//   BM_PooledVsDirect  the two batches against each other
// Items are whole batches timed on the wall clock, since the work is in child processes;
// `<name>_per_script_us` divides by 40. `ratio` is the figure: what a batch costs per script
// against starting a process that does nothing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "monitor/script_runner.h"
#include "monitor/scripts.h"
#include "platform/clock.h"
#include "side_by_side.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace hivrel {
namespace {

constexpr int kScripts = 40;

// A scripts directory of 40 scripts, with or without a prelude, and the settings that run it.
class ScriptsDir {
 public:
  ScriptsDir(bool prelude, std::optional<std::string> pool) {
    if (prelude) dir_.write("common.sh", "fine() { :; }\n");
    for (int i = 0; i < kScripts; ++i) {
      std::string name = "check" + std::to_string(100 + i) + ".sh";
      dir_.write(name, "#!/bin/sh\nprintf 'OK\\t%s\\t" + name + "\\tfine\\n' \"$HIVREL_HOST\"\n");
      ::chmod((dir_.path() + "/" + name).c_str(), 0755);
    }
    EnvSettings env;
    env.scripts = dir_.path();
    env.scripts_pool = std::move(pool);
    ExeFacts exe{.path = "/opt/hivrel/hivrel",
                 .name = "hivrel",
                 .dir = "/opt/hivrel",
                 .canonical = "hivrel"};
    settings_ = std::make_unique<Settings>(env, "1700000000", exe, "bench01");
    runner_ = std::make_unique<ScriptRunner>(
        *settings_, [](const std::string&) { return std::string(); }, clock_);
    reaper_ = std::jthread([this](std::stop_token stop) { runner_->RunReaper(stop); });
  }

  // One batch; every script must have reported.
  void Run() {
    Report report;
    ScriptStatus(report, runner_->context());
    if (report.page().size() != kScripts) {
      std::fprintf(stderr, "batch in %s gave %zu lines\n", dir_.path().c_str(),
                   report.page().size());
      std::abort();
    }
  }

 private:
  testing::TempDir dir_{"hivrel-scripts-bench"};
  SystemClock clock_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ScriptRunner> runner_;
  std::jthread reaper_;  // last: stopped before the runner goes
};

void bareStarts() {
  for (int i = 0; i < kScripts; ++i) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
  }
}

void perScript(benchmark::State& state, const std::string& name) {
  state.counters[name + "_per_script_us"] = state.counters[name + "_us"] / kScripts;
}

void BM_DirectBatch(benchmark::State& state) {
  ScriptsDir direct(false, "0");
  bench::RunSideBySide(
      state, 1, "direct", [&](int64_t) { direct.Run(); }, "bare", [](int64_t) { bareStarts(); },
      CLOCK_MONOTONIC);
  perScript(state, "direct");
  perScript(state, "bare");
}
BENCHMARK(BM_DirectBatch)->Unit(benchmark::kMillisecond);

void BM_PooledBatch(benchmark::State& state) {
  ScriptsDir pooled(true, std::nullopt);
  bench::RunSideBySide(
      state, 1, "pooled", [&](int64_t) { pooled.Run(); }, "bare", [](int64_t) { bareStarts(); },
      CLOCK_MONOTONIC);
  perScript(state, "pooled");
  perScript(state, "bare");
}
BENCHMARK(BM_PooledBatch)->Unit(benchmark::kMillisecond);

void BM_PooledVsDirect(benchmark::State& state) {
  ScriptsDir pooled(true, std::nullopt);
  ScriptsDir direct(false, "0");
  bench::RunSideBySide(
      state, 1, "pooled", [&](int64_t) { pooled.Run(); }, "direct", [&](int64_t) { direct.Run(); },
      CLOCK_MONOTONIC);
  perScript(state, "pooled");
  perScript(state, "direct");
}
BENCHMARK(BM_PooledVsDirect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
