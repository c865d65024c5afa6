// The Linux host metrics: each reading opens only the files it needs, reads them whole and
// hands the text to the parsers of proc_parsers.h. The object holds nothing but its root, so
// readings may run on several tasks at once (the disk probes do).
#include <malloc.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/files.h"
#include "platform/host_metrics.h"
#include "platform/linux/proc_parsers.h"

namespace hivrel {
namespace {

Error ioError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno), ErrorKind::kIo);
}

// The same for a failure that carries the system's text.
Error ioError(std::string_view what, const Error& err) {
  return Error(std::string(what) + ": " + err.message(), ErrorKind::kIo);
}

// The text of one file. It stays on the stack when it fits, as every small /proc and /sys
// file does; only a large one (the cpuinfo of a big machine, a long mount table) takes a heap
// string. A view returned by Read lasts until the next Read.
class FileText {
 public:
  Result<std::string_view> Read(const std::string& path) {
    Result<UniqueFd> fd = OpenForReading(path);
    if (!fd) return ioError(path, fd.error());
    Result<size_t> n = ReadFull(fd->get(), stack_);
    if (!n) return ioError(path, n.error());
    if (*n < sizeof stack_) return std::string_view(stack_, *n);
    // /proc files report no size, so a large one grows as it is read.
    heap_.assign(stack_, *n);
    for (;;) {
      const size_t used = heap_.size();
      heap_.resize(used * 2);
      Result<size_t> got = ReadFull(fd->get(), std::span<char>(heap_.data() + used, used));
      if (!got) return ioError(path, got.error());
      heap_.resize(used + *got);
      if (*got < used) return std::string_view(heap_);
    }
  }

 private:
  char stack_[8192];
  std::string heap_;
};

// The numbers N of the entries of `dir` named prefix + N + suffix, ascending. A directory
// that does not exist holds none.
Result<std::vector<int>> numberedEntries(const std::string& dir, std::string_view prefix,
                                         std::string_view suffix) {
  std::vector<int> out;
  Result<std::vector<std::string>> names = ListDirectory(dir);
  if (!names) {
    if (names.error().kind() == ErrorKind::kMissing) return out;
    return ioError(dir, names.error());
  }
  for (std::string_view name : *names) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (std::optional<int64_t> n = ParseInt64(name)) out.push_back(static_cast<int>(*n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LinuxMetrics final : public HostMetrics {
 public:
  explicit LinuxMetrics(std::string root) : root_(std::move(root)) {
    // "/" and "/tmp/x/" both join without a doubled slash.
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
  }

  Result<std::vector<CpuInfo>> CpuInfos() override {
    FileText file;
    Result<std::vector<CpuinfoProcessor>> processors = readCpuinfo(file);
    if (!processors) return processors.error();
    std::vector<CpuInfo> out;
    out.reserve(processors->size());
    for (const CpuinfoProcessor& p : *processors) {
      double mhz = p.mhz ? *p.mhz : scalingMhz(file, p.processor);
      out.push_back(CpuInfo{.mhz = mhz, .cores = p.cores});
    }
    return out;
  }

  Result<int> LogicalCpus() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return ioError("sysconf(_SC_NPROCESSORS_ONLN)");
    return static_cast<int>(n);
  }

  Result<int> PhysicalCores() override {
    FileText file;
    Result<std::vector<CpuinfoProcessor>> processors = readCpuinfo(file);
    if (!processors) return processors.error();
    int cores = CountPhysicalCores(*processors);
    if (cores == 0) return Error("no core ids in /proc/cpuinfo");
    return cores;
  }

  Result<HostInfo> Info() override {
    FileText file;
    Result<std::string_view> text = file.Read(path("/etc/os-release"));
    if (!text) text = file.Read(path("/usr/lib/os-release"));
    if (!text) return text.error();
    OsRelease release = ParseOsRelease(*text);
    utsname uts{};
    if (::uname(&uts) != 0) return ioError("uname");
    return HostInfo{.os = "linux",
                    .platform = std::move(release.id),
                    .platform_version = std::move(release.version_id),
                    .kernel_version = uts.release,
                    .kernel_arch = uts.machine};
  }

  Result<LoadAverages> Load() override {
    return readParsed<LoadAverages>("/proc/loadavg", ParseLoadavg);
  }

  Result<VirtualMemory> Memory() override {
    return readParsed<VirtualMemory>("/proc/meminfo", ParseMeminfo);
  }

  Result<uint64_t> UptimeSeconds() override {
    return readParsed<uint64_t>("/proc/uptime", ParseUptime);
  }

  Result<std::vector<Partition>> Partitions() override {
    FileText file;
    Result<std::string_view> text = file.Read(path("/proc/filesystems"));
    if (!text) return text.error();
    std::vector<std::string> device_types = ParseDeviceFilesystems(*text);
    text = file.Read(path("/proc/self/mountinfo"));
    if (!text) return text.error();
    return ParseMountinfo(*text, device_types);
  }

  Result<DiskUsage> Usage(const std::string& mountpoint) override {
    struct statvfs st {};
    if (::statvfs(mountpoint.c_str(), &st) != 0) return ioError("statvfs " + mountpoint);
    // What an unprivileged user may still write counts as free; the reserved blocks do not.
    double used = static_cast<double>(st.f_blocks - st.f_bfree) * static_cast<double>(st.f_frsize);
    double available = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    DiskUsage usage{.path = mountpoint};
    if (used + available > 0) usage.used_percent = used / (used + available) * 100;
    if (st.f_files > 0) {
      usage.inodes_used_percent =
          static_cast<double>(st.f_files - st.f_ffree) * 100 / static_cast<double>(st.f_files);
    }
    return usage;
  }

  SensorReading Temperatures() override {
    SensorReading out;
    FileText file;
    auto fail = [&out](Error e) {
      if (!out.error) out.error = std::move(e);
    };
    const std::string hwmon = path("/sys/class/hwmon");
    Result<std::vector<int>> chips = numberedEntries(hwmon, "hwmon", "");
    if (!chips) fail(chips.error());
    for (int n : chips.value_or(std::vector<int>{})) {
      const std::string dir = hwmon + "/hwmon" + std::to_string(n);
      Result<std::string_view> name = file.Read(dir + "/name");
      if (!name) {
        fail(name.error());
        continue;
      }
      const std::string chip(TrimSpace(*name));
      Result<std::vector<int>> inputs = numberedEntries(dir, "temp", "_input");
      if (!inputs) fail(inputs.error());
      for (int k : inputs.value_or(std::vector<int>{})) {
        const std::string input = dir + "/temp" + std::to_string(k);
        Result<double> celsius = readMillidegrees(file, input + "_input");
        if (!celsius) {
          fail(celsius.error());
          continue;
        }
        // Most sensors have no label; the chip name alone is then the key.
        Result<std::string_view> label = file.Read(input + "_label");
        out.sensors.push_back(
            TempSensor{.key = SensorKey(chip, label ? TrimSpace(*label) : std::string_view()),
                       .celsius = *celsius});
      }
    }
    const std::string thermal = path("/sys/class/thermal");
    Result<std::vector<int>> zones = numberedEntries(thermal, "thermal_zone", "");
    if (!zones) fail(zones.error());
    for (int n : zones.value_or(std::vector<int>{})) {
      const std::string dir = thermal + "/thermal_zone" + std::to_string(n);
      Result<std::string_view> type = file.Read(dir + "/type");
      if (!type) {
        fail(type.error());
        continue;
      }
      std::string key(TrimSpace(*type));
      Result<double> celsius = readMillidegrees(file, dir + "/temp");
      if (!celsius) {
        fail(celsius.error());
        continue;
      }
      out.sensors.push_back(TempSensor{.key = std::move(key), .celsius = *celsius});
    }
    return out;
  }

  Result<std::vector<NetIOCounters>> NetCounters() override {
    return readParsed<std::vector<NetIOCounters>>("/proc/net/dev", ParseNetDev);
  }

  ProcessMemory SelfMemory() override {
    struct mallinfo2 heap = ::mallinfo2();
    ProcessMemory m;
    // Large blocks are mapped on their own (hblkhd), outside the arena.
    m.heap_in_use = heap.uordblks + heap.hblkhd;
    m.heap_from_system = heap.arena + heap.hblkhd;
    // heap_released and heap_objects stay 0: the allocator reports no total handed back, and
    // live blocks are not counted, by it or by us.
    FileText file;
    Result<std::string_view> status = file.Read(path("/proc/self/status"));
    m.threads = status ? ParseStatusThreads(*status) : 1;
    m.stacks = m.threads * defaultStackSize();
    m.resident = ResidentBytes().value_or(0);
    return m;
  }

  Result<uint64_t> ResidentBytes() override {
    FileText file;
    std::string statm_path = path("/proc/self/statm");
    Result<std::string_view> statm = file.Read(statm_path);
    if (!statm) return statm.error();
    std::optional<uint64_t> pages = ParseStatmResidentPages(*statm);
    if (!pages) return Error(statm_path + ": no resident size", ErrorKind::kInvalidInput);
    return *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  std::string path(std::string_view absolute) const { return root_ + std::string(absolute); }

  // What `parse` makes of one whole file, or the error of reading it.
  template <typename T, typename Parse>
  Result<T> readParsed(std::string_view absolute, Parse parse) const {
    FileText file;
    Result<std::string_view> text = file.Read(path(absolute));
    if (!text) return text.error();
    return parse(*text);
  }

  Result<std::vector<CpuinfoProcessor>> readCpuinfo(FileText& file) const {
    Result<std::string_view> text = file.Read(path("/proc/cpuinfo"));
    if (!text) return text.error();
    std::vector<CpuinfoProcessor> processors = ParseCpuinfo(*text);
    if (processors.empty()) {
      return Error("no processor in /proc/cpuinfo", ErrorKind::kInvalidInput);
    }
    return processors;
  }

  // The current clock rate cpufreq reports for a processor that /proc/cpuinfo gives none; 0
  // without cpufreq.
  double scalingMhz(FileText& file, int processor) const {
    Result<std::string_view> text = file.Read(path(
        "/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/cpufreq/scaling_cur_freq"));
    if (!text) return 0;
    return ParseScalingFreqMhz(*text).value_or(0);
  }

  static Result<double> readMillidegrees(FileText& file, const std::string& file_path) {
    Result<std::string_view> text = file.Read(file_path);
    if (!text) return text.error();
    std::optional<double> celsius = ParseMillidegrees(*text);
    if (!celsius) return Error(file_path + ": not a temperature", ErrorKind::kInvalidInput);
    return *celsius;
  }

  static uint64_t defaultStackSize() {
    pthread_attr_t attr;
    size_t size = 0;
    if (::pthread_attr_init(&attr) != 0) return 0;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<HostMetrics> LinuxHostMetrics(std::string root) {
  return std::make_unique<LinuxMetrics>(std::move(root));
}

}  // namespace hivrel
