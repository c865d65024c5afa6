// The fleet status cache: the host store turned into one table of subjects (the hosts the
// fleet's reports speak about, whoever reported them), rebuilt at most every five seconds on
// behalf of the views. For each subject it holds the winning line of every test, every line
// reported about it, the effective statuses after acknowledgements, the counts, the critical
// lines, the RTT pairs and the staleness of its own report.
//
// Published snapshots (the table, its natural order, the fleet totals counted while it was
// built, the generation) and records are immutable: a rebuild makes a new snapshot and swaps it
// in under the write lock, so a reader takes a reference under the read lock and reads without
// it. The cache knows nothing of pages or replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "latency/rtt_code.h"
#include "report/report.h"
#include "report/zblob.h"
#include "web/status/web_deps.h"

namespace hivrel {

class Store;

// One test of one subject.
struct testStat {
  std::string test;
  uint8_t status = 0;  // effective: raw, or 0 when acknowledged
  uint8_t raw = 0;     // the winning line's status as reported
  std::string value;
  std::string reporter;  // store key of the entry whose line won
  int64_t ver = 0;       // that entry's version
  std::string ack;       // the acknowledgement comment, empty when not acknowledged
};

// One line reported about a subject, shared with the decoded report it came from.
struct reportedLine {
  std::shared_ptr<const Line> line;
  std::string reporter;  // store key of the entry that carried it
};

struct critLine {
  std::string host, test, value, reporter;
  bool operator==(const critLine&) const = default;
};

// The cached record of one subject.
struct hostStat {
  int64_t version = 0;  // newest version among the subject's own entries; 0 when none
  int64_t crits = 0, warns = 0, oks = 0;
  std::vector<critLine> critLines;  // test order
  std::vector<testStat> tests;      // test order
  // Every line about the subject, by test (testLess), reporter, then value. Shared between
  // the records of successive rebuilds that do not change it.
  std::shared_ptr<const std::vector<reportedLine>> reported;
  std::vector<RTTPair> rtt;  // at most 32
  std::string lastReporter;  // the key that gave `version`
  uint8_t stale = 0;         // 0 fresh, 1 late, 2 stale
  std::string lastSeen;
  int64_t staleKey = 0;  // the minute count `stale` and `lastSeen` were computed for
};

using HostStatPtr = std::shared_ptr<const hostStat>;
using SubjectTable = std::unordered_map<std::string, HostStatPtr>;

// Fleet totals of one rebuild: a subject's stale own report counts as one more WARN (late) or
// CRIT (stale).
struct FleetTotals {
  int64_t oks = 0, warns = 0, crits = 0, acked = 0, fresh = 0, subjects = 0;
  void add(const hostStat& h);
  bool operator==(const FleetTotals&) const = default;
};

// What one rebuild published. Immutable: a rebuild publishes a new snapshot.
struct StatusSnapshot {
  std::shared_ptr<const SubjectTable> table;
  std::shared_ptr<const std::vector<std::string>> sorted;  // natural order
  FleetTotals totals;
  int64_t generation = 0;  // advances when anything the views show changed
};
using SnapshotPtr = std::shared_ptr<const StatusSnapshot>;

// One subject's RTT pairs as the latency map reads them; empty without an "RTT" line.
struct rttHostPairs {
  std::string host;
  std::vector<RTTPair> pairs;
};

// ackKey -> comment.
using AckIndex = std::unordered_map<std::string, std::string>;
// The subject, the byte 0x1F, the test.
std::string ackKey(std::string_view subject, std::string_view test);
// Whether some "ack/" key holds a non-empty blob.
bool hasAckRecords(Store& store);
AckIndex buildAckIndex(Store& store, Codec& codec);
// Sets every test's effective status and comment from the index, then the counts and the
// critical lines.
void rederiveSubject(std::string_view subject, hostStat& h, const AckIndex& index);

// Staleness of a subject whose own newest report has `version` (Unix seconds).
std::pair<uint8_t, std::string> StaleStatus(int64_t version, int64_t now);
std::string formatLastSeen(int64_t age_seconds);
int64_t staleKeyFor(int64_t version, int64_t now);

// Binary search of a list in test order.
const testStat* findTest(const std::vector<testStat>& tests, std::string_view name);

// Every subject of the snapshot with its RTT pairs.
std::vector<rttHostPairs> rttPairsOf(const StatusSnapshot& s);

class StatusCache {
 public:
  explicit StatusCache(WebDeps deps);

  // Every view calls this first: a rebuild when the last one is 5 seconds old or more.
  void refreshIfStale();
  // As refreshIfStale, but while another rebuild runs the current snapshot stands (unless
  // there is none yet), so the caller does not wait for it.
  void refreshUnlessBusy();
  // A rebuild now.
  void refreshStats();
  // The next view request rebuilds (the operations call this).
  void invalidateSnapshot();

  // The last published snapshot.
  SnapshotPtr snapshot();
  int64_t generation() const { return generation_.load(); }
  // A copy of one subject's record.
  std::optional<hostStat> hostStatFor(std::string_view subject);
  // The subject a name stands for: an IP address known (within 900 s) as a host of the store
  // becomes that host's name.
  std::string foldIPSubject(std::string_view name);

  // Held while a rebuild runs (tests hold it to stand for a rebuild in progress).
  Mutex& refreshMutex() RETURN_CAPABILITY(refresh_mu_) { return refresh_mu_; }

 private:
  // Implementation detail of the rebuild (declared in status_cache.cc's helpers).
  struct OwnerMemoEntry {
    int64_t ver = 0;
    std::shared_ptr<const std::vector<Line>> lines;
  };
  void rebuild() REQUIRES(refresh_mu_);
  std::shared_ptr<const std::vector<Line>> memoOwnerLines(std::string_view key, int64_t version,
                                                          const Zblob& zblob) EXCLUDES(memo_mu_);
  void pruneOwnerMemo(const std::unordered_map<std::string, int64_t>& key_versions)
      EXCLUDES(memo_mu_);
  bool versionsEqual(const std::unordered_map<std::string, int64_t>& key_versions);
  int64_t nowNanos();
  bool fresh();

  WebDeps deps_;
  SharedMutex mu_;
  SnapshotPtr snapshot_ GUARDED_BY(mu_);
  std::shared_ptr<const std::unordered_map<std::string, int64_t>> key_versions_ GUARDED_BY(mu_);
  bool built_ GUARDED_BY(mu_) = false;  // whether the table was built from this store
  bool ack_index_was_empty_ GUARDED_BY(mu_) = true;
  std::atomic<int64_t> generation_{0};
  std::atomic<int64_t> refresh_stamp_ns_{0};
  Mutex refresh_mu_;
  Mutex memo_mu_ ACQUIRED_AFTER(refresh_mu_);
  std::unordered_map<std::string, OwnerMemoEntry> memo_ GUARDED_BY(memo_mu_);
};

}  // namespace hivrel
