// Host metrics for tests: every reading is a Result the test sets, by default a small healthy
// machine. Usage answers per mount point and can be held until the test releases it, which is
// how tests play a hung network mount; it is the one reading called from other threads, so
// its state is under a lock. The destructor releases held calls and waits until none is left
// inside Usage, so a probe thread never outlives the fake it is calling.
#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/host_metrics.h"

namespace hivrel::testing {

class FakeHostMetrics final : public HostMetrics {
 public:
  FakeHostMetrics();
  ~FakeHostMetrics() override;

  Result<std::vector<CpuInfo>> cpu_infos;
  Result<int> logical_cpus = 2;
  Result<int> physical_cores = 1;
  Result<HostInfo> info;
  Result<LoadAverages> load;
  Result<VirtualMemory> memory;
  Result<uint64_t> uptime = uint64_t{90061};
  Result<std::vector<Partition>> partitions;
  SensorReading temperatures;
  Result<std::vector<NetIOCounters>> net_counters;
  ProcessMemory self_memory;
  Result<uint64_t> resident_bytes = uint64_t{40} << 20;

  // Usage of `mountpoint` answers `usage`; a mount point never set answers an error.
  void SetUsage(const std::string& mountpoint, Result<DiskUsage> usage) EXCLUDES(mu_);
  // Usage of `mountpoint` waits until ReleaseUsage before it answers.
  void HoldUsage(const std::string& mountpoint) EXCLUDES(mu_);
  void ReleaseUsage() EXCLUDES(mu_);
  // How often Usage was asked about `mountpoint`, and how many calls wait inside it now.
  int UsageCalls(const std::string& mountpoint) EXCLUDES(mu_);
  int UsageWaiting() EXCLUDES(mu_);
  // How often Info was asked.
  int info_calls = 0;

  Result<std::vector<CpuInfo>> CpuInfos() override { return cpu_infos; }
  Result<int> LogicalCpus() override { return logical_cpus; }
  Result<int> PhysicalCores() override { return physical_cores; }
  Result<HostInfo> Info() override {
    ++info_calls;
    return info;
  }
  Result<LoadAverages> Load() override { return load; }
  Result<VirtualMemory> Memory() override { return memory; }
  Result<uint64_t> UptimeSeconds() override { return uptime; }
  Result<std::vector<Partition>> Partitions() override { return partitions; }
  Result<DiskUsage> Usage(const std::string& mountpoint) override EXCLUDES(mu_);
  SensorReading Temperatures() override { return temperatures; }
  Result<std::vector<NetIOCounters>> NetCounters() override { return net_counters; }
  ProcessMemory SelfMemory() override { return self_memory; }
  Result<uint64_t> ResidentBytes() override { return resident_bytes; }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Result<DiskUsage>> usage_ GUARDED_BY(mu_);
  std::map<std::string, int> usage_calls_ GUARDED_BY(mu_);
  std::set<std::string> held_ GUARDED_BY(mu_);
  int inside_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace hivrel::testing
