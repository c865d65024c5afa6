/*
 * Picks the partitions worth measuring, queries their usage on parallel threads, folds nested
 * mounts of one device and writes the two disk lines. DiskStatus first joins lingering threads
 * that have answered, so their mount points can be probed again. probesOf then drops mount points
 * held by the breaker, measure runs the queries, and AddDiskLines formats the records. Each
 * cycle's answers live in a ProbeBatch owned jointly, through shared_ptr, by the cycle and its
 * query threads, so a thread that outlives the cycle still has a slot to write into. Query
 * deadlines run on the real steady clock, while breaker expiry uses the injected clock_.
 */
#include "monitor/disk_status.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <numeric>
#include <utility>

#include "base/log.h"

namespace hivrel {
namespace {

// Pseudo, in-memory and virtual file systems: nothing on them is a disk.
constexpr std::string_view kNeverMeasured[] = {
    "tmpfs",   "squashfs", "overlay",  "devtmpfs",   "devfs",    "proc",          "sysfs",
    "none",    "nsfs",     "pstore",   "securityfs", "cgroup",   "cgroup2",       "hugetlbfs",
    "mqueue",  "debugfs",  "tracefs",  "fusectl",    "configfs", "fuse.snapfuse", "autofs",
    "fdescfs", "procfs",   "linsysfs", "linprocfs",  "devpts"};
// Skipped with everything mounted below them.
constexpr std::string_view kSkippedMounts[] = {"/Volumes/Recovery", "/Volumes/.timemachine",
                                               "/private/var/run/com.apple.security.cryptexd"};
// Skipped wherever they appear in a mount point.
constexpr std::string_view kSkippedTexts[] = {"/Library/Developer/CoreDevice/",
                                              "/Library/Developer/CoreSimulator/", "/var/folders/"};

// `path` is `base` or lies below it.
bool atOrBelow(std::string_view path, std::string_view base) {
  // The boundary check keeps siblings apart: "/Volumes/RecoveryHD" starts with
  // "/Volumes/Recovery", but the character after the base is 'H', not '/', so it is not below it.
  // With base "/", a path like "/home" is not counted as below, because its character at index 1
  // is 'h'.
  return path == base ||
         (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// Thresholds are strict, so 80.0 gives 0, 80.01 gives 1, 90.0 gives 1 and 90.04 gives 2.
uint8_t percentStatus(double percent) { return percent > 90 ? 2 : percent > 80 ? 1 : 0; }

std::string percentItem(const std::string& path, double percent) {
  char text[32];
  // The item text is ":" and the value to one decimal, so 40 becomes ":40.0%". snprintf truncates
  // rather than overruns if the text ever exceeds the buffer.
  std::snprintf(text, sizeof text, ":%.1f%%", percent);
  return path + text;
}

// The hours-minutes-seconds text of a duration: "10m0s", "1h0m0s", "5s".
std::string durationText(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string out;
  // For 600 s, the hours part is skipped, minutes give 600/60%60 = 10 and seconds give 0, so the
  // text is "10m0s". For 3600 s, minutes still appear as "0m", giving "1h0m0s".
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

}  // namespace

bool SkipMount(std::string_view path) {
  for (std::string_view base : kSkippedMounts) {
    if (atOrBelow(path, base)) return true;
  }
  // Unlike kSkippedMounts, these are matched as substrings anywhere in the path, with no boundary
  // check.
  for (std::string_view text : kSkippedTexts) {
    if (path.find(text) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<Partition> measurablePartitions(const std::vector<Partition>& partitions) {
  std::vector<Partition> out;
  for (const Partition& p : partitions) {
    // The file system type must match an entry exactly, so "nfs4" is not in the list and is kept.
    if (std::find(std::begin(kNeverMeasured), std::end(kNeverMeasured), p.fstype) !=
        std::end(kNeverMeasured)) {
      continue;
    }
    // The trailing '/' in "/System/Volumes/" means only mounts below that directory are dropped.
    if (p.mountpoint.starts_with("/System/Volumes/") || SkipMount(p.mountpoint)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<bool> CollapseNestedMounts(const std::vector<MountHealth>& mounts) {
  std::vector<size_t> order(mounts.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices by path length puts an outer mount before any mount below it, since a path
  // below another is strictly longer. The stable sort keeps input order among equal lengths, and
  // the flags are written back by original index.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return mounts[a].Path.size() < mounts[b].Path.size();
  });
  std::vector<bool> show(mounts.size(), false);
  std::vector<size_t> shown;
  for (size_t i : order) {
    const MountHealth& m = mounts[i];
    // Only a healthy mount can be hidden; an unhealthy one is always shown, whatever surrounds it.
    // The outer mount's own health does not matter.
    bool nested = m.OK && std::any_of(shown.begin(), shown.end(), [&](size_t j) {
                    const MountHealth& outer = mounts[j];
                    // Root needs its own case because atOrBelow(path, "/") is false for every path
                    // except "/". The device test is boundary-aware too: "/dev/mapper/vg-srv" is
                    // below "/dev/mapper", but "/dev/mapperX" is not. An outer mount with no
                    // device never hides anything.
                    return outer.Fstype == m.Fstype && outer.Path.size() < m.Path.size() &&
                           (outer.Path == "/" || atOrBelow(m.Path, outer.Path)) &&
                           !outer.Device.empty() && atOrBelow(m.Device, outer.Device);
                  });
    if (nested) continue;
    show[i] = true;
    shown.push_back(i);
  }
  return show;
}

void AddDiskLines(Report& report, const Settings& settings, const std::vector<mountProbe>& probes,
                  const std::vector<std::optional<DiskUsage>>& records) {
  std::vector<MountHealth> health;
  // measured[k] matches health[k], because both are pushed together. Probes without a record are
  // skipped, so k need not equal the probe index i.
  std::vector<const DiskUsage*> measured;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (!records[i]) continue;
    const DiskUsage& u = *records[i];
    // A record with an empty path falls back to the probe's mount point.
    health.push_back(MountHealth{.Path = u.path.empty() ? probes[i].mountpoint : u.path,
                                 .Fstype = probes[i].fstype,
                                 .Device = probes[i].device,
                                 .OK = u.used_percent <= 80 && u.inodes_used_percent <= 80});
    measured.push_back(&u);
  }
  std::vector<bool> show = CollapseNestedMounts(health);
  std::string usage, inodes;
  uint8_t usage_status = 0, inode_status = 0;
  for (size_t k = 0; k < health.size(); ++k) {
    if (!show[k]) continue;
    const DiskUsage& u = *measured[k];
    if (!usage.empty()) {
      usage += ' ';
      inodes += ' ';
    }
    usage += percentItem(health[k].Path, u.used_percent);
    inodes += percentItem(health[k].Path, u.inodes_used_percent);
    // Each line's status is the worst shown mount's, so a healthy second disk never lowers it.
    usage_status = std::max(usage_status, percentStatus(u.used_percent));
    inode_status = std::max(inode_status, percentStatus(u.inodes_used_percent));
  }
  // The first mount in sorted order is always shown, so this is empty only when no probe has a
  // record; then neither line is added.
  if (usage.empty()) return;
  report.Add(settings, usage_status, "Disk usage", usage);
  report.Add(settings, inode_status, "Disk inodes", inodes);
}

// What one cycle's probe threads hand back: each writes only its own slot.
struct DiskMeter::ProbeBatch {
  struct Answer {
    Result<DiskUsage> usage;
    std::chrono::steady_clock::time_point at;
  };
  explicit ProbeBatch(size_t n) : answers(n) {}

  Mutex mu;
  std::condition_variable_any answered;
  // Each slot is empty until its query thread writes its result and the time it finished.
  std::vector<std::optional<Answer>> answers GUARDED_BY(mu);
};

void DiskMeter::DiskStatus(Report& report, const Settings& settings) {
  // This runs first so that the unanswered set reflects threads that answered since the last
  // cycle.
  std::set<std::string> unanswered = joinAnswered();
  Result<std::vector<Partition>> partitions = metrics_.Partitions();
  // If listing partitions fails, no disk lines are added this cycle.
  if (!partitions) return;
  std::vector<mountProbe> probes = probesOf(measurablePartitions(*partitions), unanswered);
  AddDiskLines(report, settings, probes, measure(probes));
}

std::vector<mountProbe> DiskMeter::probesOf(const std::vector<Partition>& partitions,
                                            const std::set<std::string>& unanswered) {
  std::vector<mountProbe> probes;
  std::chrono::steady_clock::time_point now = clock_.Now();
  MutexLock lock(breaker_mu_);
  for (const Partition& p : partitions) {
    if (auto it = breaker_.find(p.mountpoint); it != breaker_.end()) {
      // A query still hanging keeps its mount point broken past the breaker's time.
      if (it->second > now || unanswered.contains(p.mountpoint)) continue;
      breaker_.erase(it);
    }
    // idx is the probe's position in this list: 0, 1, 2 and so on.
    probes.push_back(mountProbe{p.mountpoint, p.fstype, p.device, probes.size()});
  }
  return probes;
}

std::vector<std::optional<DiskUsage>> DiskMeter::measure(const std::vector<mountProbe>& probes) {
  using SteadyClock = std::chrono::steady_clock;
  // Shared ownership lets a thread that is given up on keep writing into this batch after measure
  // returns.
  auto batch = std::make_shared<ProbeBatch>(probes.size());
  std::vector<SteadyClock::time_point> deadline(probes.size());
  std::vector<bool> settled(probes.size(), false), answered(probes.size(), false);
  std::vector<std::optional<DiskUsage>> records(probes.size());
  // A jthread still in this vector when measure returns is joined by its destructor; threads given
  // up on are moved out first.
  std::vector<std::jthread> threads(probes.size());
  std::vector<size_t> slow;  // probes that answered late or not at all
  {
    // The batch lock is held for the whole loop except inside wait_until, while a query thread
    // locks it only after its query returns. The query itself therefore never runs under this
    // lock.
    MutexLock lock(batch->mu);
    // started counts launched queries; waiting counts launched queries not yet settled.
    size_t started = 0, waiting = 0;
    for (;;) {
      SteadyClock::time_point now = SteadyClock::now();
      std::optional<SteadyClock::time_point> next_deadline;
      for (size_t i = 0; i < started; ++i) {
        if (settled[i]) continue;
        if (std::optional<ProbeBatch::Answer>& answer = batch->answers[i]) {
          answered[i] = true;
          if (answer->usage) records[i] = std::move(*answer->usage);
          // A late answer still yields its record, but its mount point is added to slow and
          // circuit-broken.
          if (answer->at > deadline[i]) slow.push_back(i);
        } else if (now >= deadline[i]) {
          slow.push_back(i);
        } else {
          next_deadline = std::min(next_deadline.value_or(deadline[i]), deadline[i]);
          continue;
        }
        settled[i] = true;
        --waiting;
      }
      // One query is launched per pass, and the scan is repeated before the next launch. At most
      // kMaxDiskProbes queries are unsettled at any time.
      if (started < probes.size() && waiting < kMaxDiskProbes) {
        // The deadline runs from the start of the probe's own query, not of the batch.
        deadline[started] = now + deadline_;
        threads[started] = std::jthread(
            [batch, &metrics = metrics_, mountpoint = probes[started].mountpoint, slot = started] {
              Result<DiskUsage> usage = metrics.Usage(mountpoint);
              SteadyClock::time_point at = SteadyClock::now();
              MutexLock answer_lock(batch->mu);
              batch->answers[slot].emplace(ProbeBatch::Answer{std::move(usage), at});
              batch->answered.notify_all();
            });
        ++started;
        ++waiting;
        continue;
      }
      // Breaking here means every probe was launched and settled: with waiting at 0 and probes
      // left, the branch above would have launched one.
      if (waiting == 0) break;
      // next_deadline always has a value here, because every unsettled probe past its deadline was
      // settled in this pass. A wakeup, whether from an answer, the deadline or a spurious one,
      // simply repeats the scan.
      batch->answered.wait_until(lock, *next_deadline);
    }
  }
  // The log lines and breaker updates come after the batch lock is released, so breaker_mu_ is
  // never taken under it.
  for (size_t i : slow) {
    breakCircuit(probes[i].mountpoint);
    msgLine({"disk stat timed out for ", probes[i].mountpoint, " — circuit-broken for ",
             durationText(kDiskBreakerTime)});
  }
  // A thread that has answered ends at once and is joined here; one given up on is kept.
  std::vector<Lingering> unanswered;
  for (size_t i = 0; i < threads.size(); ++i) {
    // Only threads that never answered are moved out; late answerers are joined through threads.
    if (!answered[i]) {
      unanswered.push_back(Lingering{batch, i, probes[i].mountpoint, std::move(threads[i])});
    }
  }
  if (!unanswered.empty()) {
    MutexLock lock(lingering_mu_);
    // lingering_mu_ is taken only now that the batch lock is released.
    for (Lingering& l : unanswered) lingering_.push_back(std::move(l));
  }
  return records;
}

void DiskMeter::breakCircuit(const std::string& mountpoint) {
  // The breaker uses the injected clock_, unlike the query deadlines.
  std::chrono::steady_clock::time_point until = clock_.Now() + kDiskBreakerTime;
  MutexLock lock(breaker_mu_);
  breaker_[mountpoint] = until;
}

std::set<std::string> DiskMeter::joinAnswered() {
  std::vector<Lingering> all;
  {
    MutexLock lock(lingering_mu_);
    // Swapping the list out means no batch lock is ever taken while lingering_mu_ is held.
    all.swap(lingering_);
  }
  std::vector<Lingering> still;
  for (Lingering& l : all) {
    bool has_answered;
    {
      MutexLock lock(l.batch->mu);
      has_answered = l.batch->answers[l.slot].has_value();
    }
    if (!has_answered) still.push_back(std::move(l));
  }
  all.clear();  // joins the threads that have answered: each is about to end
  std::set<std::string> waiting;
  // Threads added by a concurrent measure in the meantime stay in lingering_, since entries are
  // only appended.
  MutexLock lock(lingering_mu_);
  for (Lingering& l : still) {
    waiting.insert(l.mountpoint);
    lingering_.push_back(std::move(l));
  }
  return waiting;
}

}  // namespace hivrel
