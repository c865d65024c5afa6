// The system lines of one watch cycle on this machine:
//   BM_BasicStatus  one full BasicStatus (the Linux host metrics, the interface list, no store)
//                   against the bare reads of the same /proc and /sys files, the same interface
//                   list and statvfs of the same mounts, side by side; both take the process
//                   clock, since the disk queries run on threads of their own. `ratio` is the
//                   figure: what parsing, the disk threads and building the lines add to the
//                   reading itself.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor/disk_status.h"
#include "monitor/system_status.h"
#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "platform/interfaces.h"
#include "side_by_side.h"

namespace hivrel {
namespace {

// The entries of `dir` whose name begins with `prefix`, as full paths.
std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(prefix)) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Every file a cycle reads: the fixed /proc files and the sensor files that exist here.
std::vector<std::string> cycleFiles() {
  std::vector<std::string> files = {"/proc/uptime",  "/proc/cpuinfo",     "/proc/loadavg",
                                    "/proc/meminfo", "/proc/filesystems", "/proc/self/mountinfo",
                                    "/proc/net/dev"};
  for (const std::string& chip : entries("/sys/class/hwmon", "hwmon")) {
    files.push_back(chip + "/name");
    for (const std::string& input : entries(chip, "temp")) {
      if (input.ends_with("_input") || input.ends_with("_label")) files.push_back(input);
    }
  }
  for (const std::string& zone : entries("/sys/class/thermal", "thermal_zone")) {
    files.push_back(zone + "/type");
    files.push_back(zone + "/temp");
  }
  std::erase_if(files, [](const std::string& f) { return !readable(f); });
  return files;
}

void readWhole(const std::string& path) {
  char buf[65536];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf);
}

void BM_BasicStatus(benchmark::State& state) {
  std::unique_ptr<HostMetrics> metrics = LinuxHostMetrics();
  SystemClock clock;
  Settings settings(EnvSettings{}, "1",
                    ExeFacts{"/opt/hivrel/hivrel", "hivrel", "/opt/hivrel", "hivrel"}, "bench");
  SyncCounters syncs;
  NodeIdentity node_id(settings, nullptr);
  SystemStatus status({.settings = settings,
                       .metrics = *metrics,
                       .interfaces = ListInterfaces,
                       .clock = clock,
                       .syncs = syncs,
                       .node_id = node_id});
  // The first call fills the host information cache and primes the interface sample, as the
  // start-up report does; every later call is an ordinary cycle.
  Report first;
  status.BasicStatus(first);

  std::vector<std::string> files = cycleFiles();
  std::vector<std::string> mounts;
  for (const Partition& p :
       measurablePartitions(metrics->Partitions().value_or(std::vector<Partition>{}))) {
    mounts.push_back(p.mountpoint);
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["mounts"] = static_cast<double>(mounts.size());
  state.counters["lines"] = static_cast<double>(first.page().size());

  bench::RunSideBySide(
      state, 20, "basic_status",
      [&](int64_t) {
        Report report;
        status.BasicStatus(report);
        benchmark::DoNotOptimize(report.page().data());
      },
      "bare_reads",
      [&](int64_t) {
        for (const std::string& f : files) readWhole(f);
        for (const std::string& m : mounts) {
          struct statvfs st {};
          benchmark::DoNotOptimize(::statvfs(m.c_str(), &st));
        }
        Result<std::vector<NetInterface>> interfaces = ListInterfaces();
        benchmark::DoNotOptimize(interfaces.has_value());
      },
      CLOCK_PROCESS_CPUTIME_ID);
}
BENCHMARK(BM_BasicStatus)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
