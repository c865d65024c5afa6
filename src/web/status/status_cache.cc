// The status cache's throttle, its readers and the helpers the rebuild shares with the views.
// The rebuild itself is in status_rebuild.cc.
#include "web/status/status_cache.h"

#include <algorithm>
#include <chrono>

#include "base/ip_text.h"
#include "platform/clock.h"
#include "report/host_entry.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "web/status/order.h"

namespace hivrel {
namespace {

// Five seconds in nanoseconds, compared against the gap between the clock's now and the last
// refresh stamp.
constexpr int64_t kRefreshEveryNs = 5'000'000'000;
// How recently an address must have been seen under a name for a subject to fold onto it.
constexpr int64_t kIPFoldFreshSeconds = 900;

}  // namespace

void FleetTotals::add(const hostStat& h) {
  ++subjects;
  oks += h.oks;
  // A late own report adds one WARN and a stale one adds one CRIT on top of the test counts; acked
  // counts tests carrying a comment, and fresh counts subjects graded 0.
  warns += h.warns + (h.stale == 1 ? 1 : 0);
  crits += h.crits + (h.stale == 2 ? 1 : 0);
  for (const testStat& t : h.tests) {
    if (!t.ack.empty()) ++acked;
  }
  if (h.stale == 0) ++fresh;
}

const testStat* findTest(const std::vector<testStat>& tests, std::string_view name) {
  // Requires tests sorted by testLess; lower_bound finds the first entry not less than the name,
  // and the equality check turns a near miss into null.
  auto it =
      std::lower_bound(tests.begin(), tests.end(), name,
                       [](const testStat& t, std::string_view n) { return testLess(t.test, n); });
  return it != tests.end() && it->test == name ? &*it : nullptr;
}

// Starts from an empty snapshot of generation 0, so snapshot() has a table to return before any
// rebuild.
StatusCache::StatusCache(WebDeps deps)
    : deps_(std::move(deps)),
      snapshot_(std::make_shared<const StatusSnapshot>(
          StatusSnapshot{std::make_shared<const SubjectTable>(),
                         std::make_shared<const std::vector<std::string>>(),
                         {},
                         0})),
      key_versions_(std::make_shared<const std::unordered_map<std::string, int64_t>>()) {}

int64_t StatusCache::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock.Now().time_since_epoch())
      .count();
}

bool StatusCache::fresh() {
  int64_t stamp = refresh_stamp_ns_.load();
  // A stamp of 0 means never refreshed or invalidated and is never fresh; otherwise the cache is
  // fresh for under 5 s, e.g. stamped at 10.0 s it is still fresh at 14.9 s.
  return stamp != 0 && nowNanos() - stamp < kRefreshEveryNs;
}

void StatusCache::refreshIfStale() {
  // The unlocked check lets requests inside the 5 s window skip refresh_mu_ entirely.
  if (fresh()) return;
  MutexLock lock(refresh_mu_);
  // Requests that waited here share the rebuild the first of them made.
  if (!fresh()) rebuild();
}

void StatusCache::refreshUnlessBusy() {
  if (fresh()) return;
  // When another thread is rebuilding, return at once and keep the current snapshot, unless the
  // generation is still 0; then wait, so the caller gets a built table.
  if (!refresh_mu_.try_lock()) {
    if (generation() != 0) return;
    refresh_mu_.lock();
  }
  // Adopts the lock taken by either try_lock or lock, so it is released on every path.
  MutexLock lock(refresh_mu_, std::adopt_lock);
  if (!fresh()) rebuild();
}

void StatusCache::refreshStats() {
  MutexLock lock(refresh_mu_);
  // Rebuilds whatever the stamp says.
  rebuild();
}

// Clearing the stamp makes fresh() false, so the next refresh call rebuilds; the published
// snapshot stands until then.
void StatusCache::invalidateSnapshot() { refresh_stamp_ns_.store(0); }

SnapshotPtr StatusCache::snapshot() {
  // The read lock covers only copying the pointer; the returned reference keeps that snapshot
  // alive after a rebuild swaps in another.
  ReaderLock lock(mu_);
  return snapshot_;
}

std::optional<hostStat> StatusCache::hostStatFor(std::string_view subject) {
  // Holding the table pointer keeps it alive while the record is copied out.
  std::shared_ptr<const SubjectTable> table = snapshot()->table;
  auto it = table->find(std::string(subject));
  if (it == table->end()) return std::nullopt;
  return *it->second;
}

std::vector<rttHostPairs> rttPairsOf(const StatusSnapshot& s) {
  std::vector<rttHostPairs> out;
  out.reserve(s.table->size());
  for (const auto& [subject, h] : *s.table) out.push_back({subject, h->rtt});
  return out;
}

std::string StatusCache::foldIPSubject(std::string_view name) {
  // Only the part before any '%' is tested as an address.
  std::string_view address = name.substr(0, name.find('%'));
  if (!isIPLiteral(address)) return std::string(name);
  Store& store = deps_.store;
  std::string host = store.HostForIPFresh(address, kIPFoldFreshSeconds);
  // The name stands when no host was seen at the address within 900 s, when the mapping leads back
  // to the name or to another address, or when the store holds that host as neither a host nor a
  // minimal entry.
  if (host.empty() || host == name || isIPLiteral(host)) return std::string(name);
  if (!store.IsHost(host) && !store.IsMinimal(host)) return std::string(name);
  return host;
}

std::shared_ptr<const std::vector<Line>> StatusCache::memoOwnerLines(std::string_view key,
                                                                     int64_t version,
                                                                     const Zblob& zblob) {
  // The decode runs under memo_mu_, so callers asking for entries serialize and a given key
  // version is decoded once.
  MutexLock lock(memo_mu_);
  auto it = memo_.find(std::string(key));
  // Decoded lines are reused only while the key's version is unchanged; any other version decodes
  // afresh and replaces the entry.
  if (it != memo_.end() && it->second.ver == version) return it->second.lines;
  std::vector<Line> page = HostEntry(version, zblob).ReportWeb(deps_.codec).TakePage();
  // Kept in test order (a report's own order within one test), so a rebuild reads a subject's
  // tests off in order instead of sorting them each time.
  std::vector<uint32_t> order(page.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps lines of one test in report order; sorting indices and then moving the lines
  // avoids moving Line objects during the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return testLess(page[a].Test, page[b].Test); });
  std::vector<Line> sorted;
  sorted.reserve(page.size());
  for (uint32_t i : order) sorted.push_back(std::move(page[i]));
  auto lines = std::make_shared<const std::vector<Line>>(std::move(sorted));
  if (it == memo_.end()) {
    memo_.emplace(std::string(key), OwnerMemoEntry{version, lines});
  } else {
    it->second = OwnerMemoEntry{version, lines};
  }
  return lines;
}

void StatusCache::pruneOwnerMemo(const std::unordered_map<std::string, int64_t>& key_versions) {
  MutexLock lock(memo_mu_);
  // Drops entries for keys no longer in the map, so the memo does not keep lines of removed
  // entries.
  std::erase_if(memo_, [&](const auto& entry) { return !key_versions.contains(entry.first); });
}

bool StatusCache::versionsEqual(const std::unordered_map<std::string, int64_t>& key_versions) {
  size_t seen = 0;
  bool equal = true;
  std::string probe;
  // Walks the store and stops at the first key missing from the map or holding another version;
  // keys under kBinPrefix are skipped and not counted.
  deps_.store.forEachUnderLock(false, [&](std::string_view key, int64_t version, const Zblob&) {
    if (key.starts_with(kBinPrefix)) return true;
    ++seen;
    probe.assign(key);
    auto it = key_versions.find(probe);
    equal = it != key_versions.end() && it->second == version;
    return equal;
  });
  // The count check catches keys in the map that have left the store, which the walk alone cannot
  // see.
  return equal && seen == key_versions.size();
}

}  // namespace hivrel
