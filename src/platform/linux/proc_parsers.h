// Pure parsers of the /proc, /sys and /etc texts the Linux host metrics read. Each takes the
// whole text of one file and returns plain values; the reader in host_metrics.cc only opens
// files and calls them, so every rule here is tested with pasted samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/host_metrics.h"

namespace hivrel {

// One "processor" block of /proc/cpuinfo.
struct CpuinfoProcessor {
  int processor = 0;          // "processor": the number of its /sys/devices/system/cpu/cpuN
  std::optional<double> mhz;  // "cpu MHz"; many ARM kernels leave it out
  int cores = 0;              // "cpu cores"
  int physical_id = -1;       // "physical id", -1 when absent
  int core_id = -1;           // "core id", -1 when absent
};

// The processor blocks in file order; lines before the first "processor" are ignored.
std::vector<CpuinfoProcessor> ParseCpuinfo(std::string_view text);
// The distinct (physical id, core id) pairs of the blocks that have both; 0 when none has.
int CountPhysicalCores(const std::vector<CpuinfoProcessor>& processors);

// scaling_cur_freq (kHz) as MHz; empty when the text is not a number.
std::optional<double> ParseScalingFreqMhz(std::string_view text);

Result<LoadAverages> ParseLoadavg(std::string_view text);
// MemTotal and MemAvailable in bytes.
Result<VirtualMemory> ParseMeminfo(std::string_view text);
// Whole seconds of the first field of /proc/uptime.
Result<uint64_t> ParseUptime(std::string_view text);

struct OsRelease {
  std::string id;          // ID
  std::string version_id;  // VERSION_ID
};
OsRelease ParseOsRelease(std::string_view text);

// The file system types /proc/filesystems lists without "nodev": those that need a device.
std::vector<std::string> ParseDeviceFilesystems(std::string_view text);
// The mounts of a mountinfo text whose file system type is one of `device_types`, in table
// order, with device and mount point unescaped.
std::vector<Partition> ParseMountinfo(std::string_view text,
                                      const std::vector<std::string>& device_types);

// The received and sent bytes of every interface of /proc/net/dev, in file order.
std::vector<NetIOCounters> ParseNetDev(std::string_view text);

// A hwmon sensor key: chip and label joined by "_", lowercased, blanks turned into "_"; the
// chip alone when there is no label.
std::string SensorKey(std::string_view chip, std::string_view label);
// A millidegree reading ("45000\n") as degrees Celsius; empty when it is not a number.
std::optional<double> ParseMillidegrees(std::string_view text);

// "Threads:" of /proc/self/status, at least 1.
uint64_t ParseStatusThreads(std::string_view text);
// The resident pages of /proc/self/statm (its second field).
std::optional<uint64_t> ParseStatmResidentPages(std::string_view text);

}  // namespace hivrel
