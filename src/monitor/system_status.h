// The system lines of the node's own report: version, binary, uptime, temperature, CPU, host
// information, load, memory, disks, interfaces, the node's identity and its self-monitoring
// lines, in that fixed order (other nodes read some of them back). A failed reading leaves out
// only its own lines.
//
// SystemStatus is one per process, owned by the Node. It holds the state kept between cycles:
// the host-information cache (info_mu_), the previous sync totals (sync_mu_), the disk breaker
// (in DiskMeter) and the previous interface sample (in InterfaceSampler). Each has its own
// mutex; none is held while another is taken, nor across a reading or a call into another
// module. BasicStatus is called by one task at a time (start-up, then the watch cycle).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/sync_totals.h"
#include "monitor/disk_status.h"
#include "monitor/net_status.h"
#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "platform/interfaces.h"
#include "report/codec.h"
#include "report/report.h"
#include "store/nodeid.h"
#include "store/store.h"
#include "upkeep/dict_auto_build.h"
#include "upkeep/version_range.h"

namespace hivrel {

// The first sensor whose key names a CPU sensor, in degrees Celsius; -1 when none does.
double GetCpuTemp(const SensorReading& reading);

struct StatusText {
  uint8_t status = 0;
  std::string text;
  bool operator==(const StatusText&) const = default;
};
// "Unknown" below 0; else "%.1f", WARN above 55 and CRIT above 65.
StatusText CpuTempLine(double celsius);

// "1years 2days 3:04:05": calendar years from year 1 for the first 200, then 365-day years.
std::string SecondsToDate(uint64_t seconds);
// SecondsToDate of the uptime, or "Unknown: " and the error.
std::string GetFormattedUptime(const Result<uint64_t>& uptime);

// CRIT below 10% available, WARN below 20%.
uint8_t availableMemoryStatus(double available_percent);

// The store, latency and process memory lines ("Hivrel.StoreHosts" to "Hivrel.HeapObjects").
void StructStatus(Report& report, const Settings& settings, RTTStatsCount rtt,
                  const StoreStats& stats, const ProcessMemory& memory);
// "Hivrel.Dict" when a dictionary is held; WARN with "(pending <id>)" while the store's newest
// dictionary is another one.
void DictStatus(Report& report, const Settings& settings, const HeldDict& held,
                const std::optional<std::string>& newest_dict);
// "Hivrel.DictRebuild" while a forced rebuild is armed.
void DictRebuildStatus(Report& report, const Settings& settings, const DictForceState& force);

// What the system lines read. The pointers are null where the node has no such part; their
// lines are left out then (the version line's status is then OK).
struct SystemStatusDeps {
  const Settings& settings;
  HostMetrics& metrics;
  InterfaceLister interfaces;
  Clock& clock;
  SyncCounters& syncs;
  const NodeIdentity& node_id;
  Store* store = nullptr;
  Codec* codec = nullptr;
  RTTTable* rtt = nullptr;
  DictBuilder* dicts = nullptr;
  FleetVersionRange* versions = nullptr;
};

class SystemStatus {
 public:
  explicit SystemStatus(SystemStatusDeps deps,
                        std::chrono::milliseconds disk_deadline = kDiskStatDeadline);

  // Appends the system lines.
  void BasicStatus(Report& report) EXCLUDES(info_mu_, sync_mu_);
  // The sync traffic since the previous call; nothing on the first call.
  void SyncDeltaStatus(Report& report) EXCLUDES(sync_mu_);

 private:
  void cpuLines(Report& report);
  void hostInfoLines(Report& report) EXCLUDES(info_mu_);
  void memoryLines(Report& report);
  void interfaceLines(Report& report);
  void selfLines(Report& report);

  const SystemStatusDeps deps_;
  const Settings& settings_;
  HostMetrics& metrics_;
  DiskMeter disks_;
  InterfaceSampler interfaces_;
  Mutex info_mu_;
  std::optional<HostInfo> host_info_ GUARDED_BY(info_mu_);
  Mutex sync_mu_;
  std::optional<SyncTotals> sync_snapshot_ GUARDED_BY(sync_mu_);
};

}  // namespace hivrel
