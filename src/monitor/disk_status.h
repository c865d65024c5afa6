// Disk lines of the own report: which partitions are measured, their usage measured in
// parallel under a deadline, nested mounts of one disk folded, and the "Disk usage" and
// "Disk inodes" lines.
//
// A usage query can hang for as long as a network file system does. DiskMeter waits for each
// query only until its deadline; a mount point whose query is that slow is circuit-broken
// (not measured) for kDiskBreakerTime. The thread of a query given up on keeps running until
// the file system answers; DiskMeter keeps it and joins it once it has, or when DiskMeter ends.
// Until it has answered, its mount point is not measured again even once the breaker expires,
// so a hung file system holds one thread, not one more every kDiskBreakerTime.
//
// State: the breaker map under breaker_mu_, the threads of unanswered queries under
// lingering_mu_, and each cycle's answers under that cycle's own batch mutex (shared with its
// query threads). No two of them are held at once, and none across a query. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "report/report.h"

namespace hivrel {

inline constexpr std::chrono::seconds kDiskStatDeadline{5};
inline constexpr std::chrono::seconds kDiskBreakerTime{600};
inline constexpr size_t kMaxDiskProbes = 8;

// True for a mount point that is never measured: a system volume, anything below one, or a
// path holding a developer or temporary-folder marker.
bool SkipMount(std::string_view path);

// The partitions worth measuring, in list order: not a pseudo or in-memory file system, not a
// system volume, not a SkipMount path.
std::vector<Partition> measurablePartitions(const std::vector<Partition>& partitions);

struct MountHealth {
  std::string Path;
  std::string Fstype;
  std::string Device;
  bool OK = false;  // neither used nor inode percentage above 80
};

// One show flag per entry, in input order: a healthy mount below another shown mount of the
// same file system type and device is hidden, so one disk is reported once.
std::vector<bool> CollapseNestedMounts(const std::vector<MountHealth>& mounts);

struct mountProbe {
  std::string mountpoint;
  std::string fstype;
  std::string device;
  size_t idx = 0;
};

// Adds "Disk usage" and "Disk inodes" for the probes that have a record (records[i] belongs
// to probes[i]); nothing when none has.
void AddDiskLines(Report& report, const Settings& settings, const std::vector<mountProbe>& probes,
                  const std::vector<std::optional<DiskUsage>>& records);

class DiskMeter {
 public:
  DiskMeter(HostMetrics& metrics, Clock& clock,
            std::chrono::milliseconds deadline = kDiskStatDeadline)
      : metrics_(metrics), clock_(clock), deadline_(deadline) {}
  // Joins the threads of unanswered queries: waits for the file systems they wait on.
  ~DiskMeter() = default;

  // Measures the partitions and adds the disk lines. Logs each query that took longer than
  // the deadline, once.
  void DiskStatus(Report& report, const Settings& settings) EXCLUDES(breaker_mu_, lingering_mu_);

 private:
  struct ProbeBatch;
  struct Lingering {
    std::shared_ptr<ProbeBatch> batch;
    size_t slot = 0;
    std::string mountpoint;
    std::jthread thread;
  };

  // The kept partitions less those the breaker holds and those whose last query is still
  // `unanswered`, numbered in order.
  std::vector<mountProbe> probesOf(const std::vector<Partition>& partitions,
                                   const std::set<std::string>& unanswered) EXCLUDES(breaker_mu_);
  // The records of the probes that answered in time, or late but before they were given up.
  std::vector<std::optional<DiskUsage>> measure(const std::vector<mountProbe>& probes)
      EXCLUDES(breaker_mu_, lingering_mu_);
  void breakCircuit(const std::string& mountpoint) EXCLUDES(breaker_mu_);
  // Joins the lingering threads whose query has answered since; returns the mount points of
  // those still waiting.
  std::set<std::string> joinAnswered() EXCLUDES(lingering_mu_);

  HostMetrics& metrics_;
  Clock& clock_;
  const std::chrono::milliseconds deadline_;
  Mutex breaker_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> breaker_ GUARDED_BY(breaker_mu_);
  Mutex lingering_mu_;
  std::vector<Lingering> lingering_ GUARDED_BY(lingering_mu_);
};

}  // namespace hivrel
