/*
 * Builds the node's system lines into a Report: each figure is read through HostMetrics, turned
 * into text and a status of 0, 1 or 2, and appended in a fixed order, and a failed reading drops
 * only its own lines. Free helpers do the formatting and grading. SystemStatus ties them together,
 * caching the first host-information answer behind info_mu_ and handing disks and interfaces to
 * DiskMeter and InterfaceSampler.
 */
#include "monitor/system_status.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/byte_text.h"

namespace hivrel {
namespace {

// Keys of the sensors that measure the CPU.
constexpr std::string_view kCpuSensorPrefixes[] = {"TC0P",         "k10temp",         "coretemp",
                                                   "cpu_thermal",  "cpu-thermal",     "zenpower",
                                                   "x86_pkg_temp", "cpu_thermal_zone"};

// Years counted on the calendar before the rest is counted in 365-day years.
constexpr int kCalendarYears = 200;

// Gregorian rule: years 4 and 400 have 366 days, years 100 and 200 have 365.
int daysInYear(int64_t year) {
  return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0) ? 366 : 365;
}

// One caller-given format applied to three doubles; snprintf cuts anything past 127 characters.
std::string threeReals(const char* format, double a, double b, double c) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// One decimal and a percent sign, so 75 gives "75.0%".
std::string percentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", percent);
  return text;
}

}  // namespace

// The outer loop walks the sensors in reading order and the inner loop tries every prefix, so the
// earliest matching sensor wins whichever prefix it matches. With acpitz, k10temp_tctl and
// coretemp_x the result is 51.5 from k10temp_tctl. The reading's error is never looked at, so
// sensors from a partly failed source still count.
double GetCpuTemp(const SensorReading& reading) {
  for (const TempSensor& sensor : reading.sensors) {
    for (std::string_view prefix : kCpuSensorPrefixes) {
      if (sensor.key.starts_with(prefix)) return sensor.celsius;
    }
  }
  // CpuTempLine turns any negative value into "Unknown".
  return -1;
}

StatusText CpuTempLine(double celsius) {
  if (celsius < 0) return {0, "Unknown"};
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", celsius);
  // The grade uses the unrounded value while the text is rounded. So 65.04 prints "65.0" yet gets
  // status 2, and exactly 55.0 or 65.0 stays one level lower.
  return {static_cast<uint8_t>(celsius > 65 ? 2 : celsius > 55 ? 1 : 0), text};
}

std::string SecondsToDate(uint64_t seconds) {
  // The day count and the clock are both taken from the same seconds. The clock below uses the
  // seconds modulo a day, so the year handling cannot shift it.
  uint64_t days = seconds / 86400;
  int64_t years = 0;
  // Removes whole calendar years, starting at year 1, while a full year's days remain, and stops
  // after 200. For example, 4*365 days leaves 3 years and 365 days, because year 4 has 366.
  while (years < kCalendarYears && days >= static_cast<uint64_t>(daysInYear(years + 1))) {
    days -= daysInYear(years + 1);
    ++years;
  }
  // This branch runs only when all 200 calendar years fit. The rest is split into flat 365-day
  // years, so the loop stays bounded for huge values.
  if (years == kCalendarYears) {
    years += static_cast<int64_t>(days / 365);
    days %= 365;
  }
  std::string out;
  // Zero parts are left out, and no space separates the number from "years" or "days": 90061 s
  // gives "1days 1:01:01".
  if (years > 0) out += std::to_string(years) + "years ";
  if (days > 0) out += std::to_string(days) + "days ";
  char clock[32];
  std::snprintf(clock, sizeof clock, "%d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return out + clock;
}

std::string GetFormattedUptime(const Result<uint64_t>& uptime) {
  if (!uptime) return "Unknown: " + uptime.error().message();
  return SecondsToDate(*uptime);
}

// Less available memory is worse: below 10 gives 2, and 10 up to just below 20 gives 1.
uint8_t availableMemoryStatus(double available_percent) {
  return available_percent < 10 ? 2 : available_percent < 20 ? 1 : 0;
}

// deps is moved into deps_ first, so the later members read from deps_ and not from deps. This
// relies on deps_ being declared before them.
SystemStatus::SystemStatus(SystemStatusDeps deps, std::chrono::milliseconds disk_deadline)
    : deps_(std::move(deps)),
      settings_(deps_.settings),
      metrics_(deps_.metrics),
      disks_(deps_.metrics, deps_.clock, disk_deadline),
      interfaces_(deps_.metrics, deps_.interfaces, deps_.clock) {}

void SystemStatus::BasicStatus(Report& report) {
  // Without a fleet version range, the version line is always status 0.
  uint8_t version_status = deps_.versions ? deps_.versions->VersionStatus() : 0;
  report.Add(settings_, version_status, "Hivrel.Version", settings_.Version());
  report.Add(settings_, 0, "Binary", settings_.ExeName());
  report.Add(settings_, 0, "Uptime", GetFormattedUptime(metrics_.UptimeSeconds()));
  StatusText temp = CpuTempLine(GetCpuTemp(metrics_.Temperatures()));
  report.Add(settings_, temp.status, "CpuTemp", temp.text);
  cpuLines(report);
  // Kept so that every report has the same lines; this platform reports none of them.
  report.Add(settings_, 0, "GPUS", "0");
  report.Add(settings_, 0, "GPUType", "None");
  report.Add(settings_, 0, "ZPools", "0");
  report.Add(settings_, 0, "ZPoolHealth", "None");
  report.Add(settings_, 0, "MDArrays", "0");
  report.Add(settings_, 0, "MDHealth", "None");
  hostInfoLines(report);
  if (Result<LoadAverages> load = metrics_.Load()) {
    report.Add(settings_, 0, "LoadAverages",
               threeReals("%0.2f %0.2f %0.2f", load->one, load->five, load->fifteen));
  }
  memoryLines(report);
  disks_.DiskStatus(report, settings_);
  interfaceLines(report);
  if (settings_.MinimalMemory()) report.Add(settings_, 0, "Minimal", "1");
  // No identity line while NodeIdentity has no value yet.
  if (std::string id = deps_.node_id.Current(); !id.empty()) {
    report.Add(settings_, 0, "Hivrel.NodeID", id);
  }
  selfLines(report);
  SyncDeltaStatus(report);
}

void SystemStatus::cpuLines(Report& report) {
  Result<std::vector<CpuInfo>> cpus = metrics_.CpuInfos();
  // Returns on a failed or empty list, which also keeps front() below valid.
  if (!cpus || cpus->empty()) return;
  Result<int> logical = metrics_.LogicalCpus();
  // The logical count is used when it is at least 1; otherwise each CpuInfo entry counts as one
  // CPU.
  int64_t cpu_count = logical && *logical >= 1 ? *logical : static_cast<int64_t>(cpus->size());
  Result<int> physical = metrics_.PhysicalCores();
  int64_t cores = 0;
  if (physical && *physical >= 1) {
    cores = *physical;
  } else {
    // Without a usable physical count, the per-entry cores are summed, so three entries of 4 give
    // 12.
    for (const CpuInfo& cpu : *cpus) cores += cpu.cores;
  }
  // Lowest, mean and highest MHz, printed as whole numbers: 800, 2400, 3000 and 2000 give "800
  // 2050 3000".
  double low = cpus->front().mhz, high = low, sum = 0;
  for (const CpuInfo& cpu : *cpus) {
    low = std::min(low, cpu.mhz);
    high = std::max(high, cpu.mhz);
    sum += cpu.mhz;
  }
  report.Add(settings_, 0, "CPUS", std::to_string(cpu_count));
  report.Add(settings_, 0, "Cores", std::to_string(cores));
  report.Add(settings_, 0, "Mhz",
             threeReals("%.0f %.0f %.0f", low, sum / static_cast<double>(cpus->size()), high));
}

void SystemStatus::hostInfoLines(Report& report) {
  std::optional<HostInfo> info;
  {
    // The cache is copied under the lock, so the lock is never held across the metrics_.Info()
    // query below.
    MutexLock lock(info_mu_);
    info = host_info_;
  }
  if (!info) {
    // Asked until one answer comes; that one is kept for the life of the process.
    Result<HostInfo> asked = metrics_.Info();
    if (!asked) return;
    info = *asked;
    MutexLock lock(info_mu_);
    host_info_ = info;
  }
  report.Add(settings_, 0, "OS", info->os);
  report.Add(settings_, 0, "Platform", info->platform);
  report.Add(settings_, 0, "PlatformVersion", info->platform_version);
  report.Add(settings_, 0, "KernelVersion", info->kernel_version);
  report.Add(settings_, 0, "KernelArch", info->kernel_arch);
}

void SystemStatus::memoryLines(Report& report) {
  Result<VirtualMemory> memory = metrics_.Memory();
  if (!memory) return;
  // A zero total gives one "N/A" line and no percentages, which also avoids dividing by zero.
  if (memory->total == 0) {
    report.Add(settings_, 0, "TotalMemory", "N/A");
    return;
  }
  // The available percent comes from available and total, not from used_percent, so the two lines
  // need not sum to 100.
  double available =
      static_cast<double>(memory->available) * 100 / static_cast<double>(memory->total);
  report.Add(settings_, 0, "TotalMemory", FormatBytes(static_cast<double>(memory->total)));
  report.Add(settings_, 0, "UsedMemory", percentText(memory->used_percent));
  report.Add(settings_, availableMemoryStatus(available), "AvailableMemory",
             percentText(available));
}

void SystemStatus::interfaceLines(Report& report) {
  std::vector<NetStat> stats = interfaces_.NetStatus();
  // No interface lines at all when the sampler returns nothing.
  if (stats.empty()) return;
  std::string names;
  for (const NetStat& s : stats) {
    if (!names.empty()) names += ' ';
    names += InterfaceString(s.Name, s.MAC, s.IPs);
  }
  report.Add(settings_, 0, "Interfaces", names);
  report.Add(settings_, 0, "Network", FormatNetDelta(stats));
  report.Add(settings_, 0, "NetRate", FormatNetRate(stats));
}

}  // namespace hivrel
