/*
 * Holds the default readings and the lock-guarded Usage state. A Usage call counts itself, enters
 * `inside_` and `waiting_`, and blocks while its mount point is held. It then answers the set
 * result or an error. ReleaseUsage and the destructor wake it through the shared condition
 * variable.
 */
#include "testing/fake_host_metrics.h"

namespace hivrel::testing {

FakeHostMetrics::FakeHostMetrics()
    : cpu_infos(std::vector<CpuInfo>{{.mhz = 2400, .cores = 1}, {.mhz = 2400, .cores = 1}}),
      info(HostInfo{.os = "linux",
                    .platform = "debian",
                    .platform_version = "12",
                    .kernel_version = "6.1.0-18-amd64",
                    .kernel_arch = "x86_64"}),
      load(LoadAverages{.one = 0.5, .five = 0.25, .fifteen = 0.125}),
      memory(VirtualMemory{.total = 8ull << 30, .available = 6ull << 30, .used_percent = 25}),
      partitions(std::vector<Partition>{}),
      net_counters(std::vector<NetIOCounters>{}) {}

FakeHostMetrics::~FakeHostMetrics() {
  ReleaseUsage();
  MutexLock lock(mu_);
  // Waits until every Usage call has left, so no thread still touches `mu_`, `cv_` or the maps
  // while they are destroyed.
  cv_.wait(lock, [&] {
    mu_.AssertHeld();
    return inside_ == 0;
  });
}

void FakeHostMetrics::SetUsage(const std::string& mountpoint, Result<DiskUsage> usage) {
  MutexLock lock(mu_);
  // A later SetUsage for the same mount point replaces the earlier result.
  usage_.insert_or_assign(mountpoint, std::move(usage));
}

void FakeHostMetrics::HoldUsage(const std::string& mountpoint) {
  MutexLock lock(mu_);
  held_.insert(mountpoint);
}

void FakeHostMetrics::ReleaseUsage() {
  MutexLock lock(mu_);
  // Clearing lifts the hold on every mount point at once; later calls wait again only after a new
  // HoldUsage.
  held_.clear();
  cv_.notify_all();
}

int FakeHostMetrics::UsageCalls(const std::string& mountpoint) {
  MutexLock lock(mu_);
  auto it = usage_calls_.find(mountpoint);
  return it == usage_calls_.end() ? 0 : it->second;
}

int FakeHostMetrics::UsageWaiting() {
  MutexLock lock(mu_);
  return waiting_;
}

Result<DiskUsage> FakeHostMetrics::Usage(const std::string& mountpoint) {
  MutexLock lock(mu_);
  ++usage_calls_[mountpoint];
  ++inside_;
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] {
    mu_.AssertHeld();
    return !held_.contains(mountpoint);
  });
  // `waiting_` drops as soon as the hold lifts, but `inside_` drops only after the answer is
  // copied. The destructor therefore still waits while `usage_` is being read.
  --waiting_;
  auto it = usage_.find(mountpoint);
  Result<DiskUsage> answer = it != usage_.end() ? it->second : Error("no such mount point");
  --inside_;
  cv_.notify_all();
  return answer;
}

}  // namespace hivrel::testing
