// Host metrics: what the watch cycle measures about the machine it runs on, as plain records.
// LinuxHostMetrics reads /proc, /sys, statvfs and uname; tests use testing::FakeHostMetrics.
// Every reading is its own call and fails on its own, so a missing source only drops the lines
// that depend on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace hivrel {

// One logical processor.
struct CpuInfo {
  double mhz = 0;  // current clock rate
  int cores = 0;   // cores of its package as the processor reports them ("cpu cores")
};

struct HostInfo {
  std::string os;                // operating system family: "linux"
  std::string platform;          // distribution ID, e.g. "debian"
  std::string platform_version;  // distribution VERSION_ID, e.g. "12"
  std::string kernel_version;    // kernel release, e.g. "6.1.0-18-amd64"
  std::string kernel_arch;       // machine, e.g. "x86_64"
};

struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  double used_percent = 0;  // (total - available) * 100 / total
};

// A mounted file system on a physical device.
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

struct DiskUsage {
  std::string path;  // the mount point measured
  double used_percent = 0;
  double inodes_used_percent = 0;
};

struct TempSensor {
  std::string key;  // chip or zone name plus label, e.g. "coretemp_package_id_0"
  double celsius = 0;
};

// The sensors read, and the error of the first source that failed, if any: a failed source does
// not hide the sensors the others gave.
struct SensorReading {
  std::vector<TempSensor> sensors;
  std::optional<Error> error;
};

struct NetIOCounters {
  std::string name;
  uint64_t bytes_recv = 0;
  uint64_t bytes_sent = 0;
};

// The process's own memory, for the self-monitoring lines and the memory watchdog.
struct ProcessMemory {
  uint64_t heap_in_use = 0;       // allocated heap bytes
  uint64_t heap_from_system = 0;  // heap bytes obtained from the system
  uint64_t heap_released = 0;     // heap bytes handed back (0 unless measured)
  uint64_t stacks = 0;            // threads times the stack size
  uint64_t threads = 0;           // live threads of the process, at least 1
  uint64_t heap_objects = 0;      // 0: not counted
  uint64_t resident = 0;          // resident set size in bytes
};

class HostMetrics {
 public:
  virtual ~HostMetrics() = default;

  virtual Result<std::vector<CpuInfo>> CpuInfos() = 0;
  virtual Result<int> LogicalCpus() = 0;
  virtual Result<int> PhysicalCores() = 0;
  virtual Result<HostInfo> Info() = 0;
  virtual Result<LoadAverages> Load() = 0;
  virtual Result<VirtualMemory> Memory() = 0;
  virtual Result<uint64_t> UptimeSeconds() = 0;
  // Physical partitions only, in mount table order.
  virtual Result<std::vector<Partition>> Partitions() = 0;
  // May block for as long as the file system does (a hung network mount): callers bound it.
  virtual Result<DiskUsage> Usage(const std::string& mountpoint) = 0;
  virtual SensorReading Temperatures() = 0;
  // Byte counters per interface, loopback included.
  virtual Result<std::vector<NetIOCounters>> NetCounters() = 0;
  virtual ProcessMemory SelfMemory() = 0;
  // The resident set size of this process in bytes, or why it could not be read.
  virtual Result<uint64_t> ResidentBytes() = 0;
};

// Reads the machine. `root` prefixes every /proc, /sys and /etc path read (fixture trees in
// tests); statvfs, sysconf, uname and the allocator are always the real ones.
std::unique_ptr<HostMetrics> LinuxHostMetrics(std::string root = "/");

}  // namespace hivrel
