// The fleet status cache: the host store turned into one table of subjects (the hosts the
// fleet's reports speak about, whoever reported them), rebuilt at most every five seconds on
// behalf of the views. For each subject it holds the winning line of every test, every line
// reported about it, the effective statuses after acknowledgements, the counts, the critical
// lines, the RTT pairs and the staleness of its own report.
//
// Published tables and records are immutable: a rebuild makes new ones and swaps them in under
// the write lock, so a reader takes references under the read lock and reads without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// Fleet totals gathered during one rebuild, for the page.
struct statsAccum {
  std::set<std::string> subjects;
  std::set<std::string> tests;
  std::vector<critLine> crits_lines;
  int64_t oks = 0, warns = 0, crits = 0, acked = 0, nsubjects = 0, fresh = 0;
  void add(const std::string& subject, const hostStat& h);
};

struct FleetTotals {
  int64_t oks = 0, warns = 0, crits = 0, acked = 0, fresh = 0, subjects = 0;
  bool operator==(const FleetTotals&) const = default;
};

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
// The map's tests in test order, each named by its key.
std::vector<testStat> freezeTests(std::map<std::string, testStat> tests);

class StatusCache {
 public:
  explicit StatusCache(WebDeps deps);

  // Every view calls this first: a rebuild when the last one is 5 seconds old or more.
  void refreshIfStale();
  // A rebuild without the page.
  void refreshStats();
  // A rebuild with the page; the page is kept with its time and returned.
  std::string refreshCache();
  // The rebuild itself; the page bytes when asked for.
  std::optional<std::string> renderDashboard(bool with_page);
  // The next view request rebuilds (the operations call this).
  void invalidateSnapshot();

  // What the views read: taken under the read lock, read without it.
  struct View {
    std::shared_ptr<const SubjectTable> table;
    std::shared_ptr<const std::vector<std::string>> sorted;  // natural order
    int64_t generation = 0;
  };
  View view();
  int64_t generation() const { return generation_.load(); }
  // A copy of one subject's record.
  std::optional<hostStat> hostStatFor(std::string_view subject);
  // Every subject with its RTT pairs, copied under the read lock.
  std::vector<rttHostPairs> snapshotRTTPairs();
  FleetTotals tallyStats();
  // The subject a name stands for: an IP address known (within 900 s) as a host of the store
  // becomes that host's name.
  std::string foldIPSubject(std::string_view name);

  // The refresh mutex: serialises rebuilds; the page handler holds it while it rebuilds.
  Mutex& refreshMutex() RETURN_CAPABILITY(refresh_mu_) { return refresh_mu_; }
  // The last page refreshCache made, with its steady-clock time in nanoseconds.
  struct cacheEntry {
    std::string html;
    int64_t at_ns = 0;
  };
  std::shared_ptr<const cacheEntry> page() const { return std::atomic_load(&page_); }

 private:
  // Implementation detail of the rebuild (declared in status_cache.cc's helpers).
  struct OwnerMemoEntry {
    int64_t ver = 0;
    std::shared_ptr<const std::vector<Line>> lines;
  };
  std::shared_ptr<const std::vector<Line>> memoOwnerLines(std::string_view key, int64_t version,
                                                          const Zblob& zblob) EXCLUDES(memo_mu_);
  void pruneOwnerMemo(const std::unordered_map<std::string, int64_t>& key_versions)
      EXCLUDES(memo_mu_);
  bool versionsEqual(const std::unordered_map<std::string, int64_t>& key_versions);
  int64_t nowNanos();

  WebDeps deps_;
  SharedMutex mu_;
  std::shared_ptr<const SubjectTable> table_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<std::string>> sorted_ GUARDED_BY(mu_);
  std::shared_ptr<const std::unordered_map<std::string, int64_t>> key_versions_ GUARDED_BY(mu_);
  bool built_ GUARDED_BY(mu_) = false;  // whether the table was built from this store
  bool ack_index_was_empty_ GUARDED_BY(mu_) = true;
  std::atomic<int64_t> generation_{0};
  std::atomic<int64_t> refresh_stamp_ns_{0};
  Mutex refresh_mu_;
  Mutex memo_mu_ ACQUIRED_AFTER(refresh_mu_);
  std::unordered_map<std::string, OwnerMemoEntry> memo_ GUARDED_BY(memo_mu_);
  std::shared_ptr<const cacheEntry> page_;
};

// A per-generation reply: bytes built for one generation of the status cache.
struct GenSlot {
  Mutex mu;
  int64_t generation GUARDED_BY(mu) = 0;
  std::string bytes GUARDED_BY(mu);
};
// The slot's bytes when they belong to the current generation; else `build` runs outside the
// slot's lock and its bytes are kept with the generation read before the build.
std::string genCached(StatusCache& cache, GenSlot& slot, const std::function<std::string()>& build);

}  // namespace hivrel
