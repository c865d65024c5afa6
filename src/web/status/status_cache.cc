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

constexpr int64_t kRefreshEveryNs = 5'000'000'000;
// How recently an address must have been seen under a name for a subject to fold onto it.
constexpr int64_t kIPFoldFreshSeconds = 900;

bool testStatLess(const testStat& a, const testStat& b) { return testLess(a.test, b.test); }

}  // namespace

void statsAccum::add(const std::string& subject, const hostStat& h) {
  subjects.insert(subject);
  ++nsubjects;
  oks += h.oks;
  warns += h.warns;
  crits += h.crits;
  for (const testStat& t : h.tests) {
    if (!t.ack.empty()) ++acked;
    tests.insert(t.test);
  }
  crits_lines.insert(crits_lines.end(), h.critLines.begin(), h.critLines.end());
  switch (h.stale) {
    case 0:
      ++fresh;
      break;
    case 1:
      ++warns;
      break;
    case 2:
      ++crits;
      crits_lines.push_back({subject, "LastReported", h.lastSeen, h.lastReporter});
      break;
    default:
      break;
  }
}

const testStat* findTest(const std::vector<testStat>& tests, std::string_view name) {
  auto it =
      std::lower_bound(tests.begin(), tests.end(), name,
                       [](const testStat& t, std::string_view n) { return testLess(t.test, n); });
  return it != tests.end() && it->test == name ? &*it : nullptr;
}

std::vector<testStat> freezeTests(std::map<std::string, testStat> tests) {
  std::vector<testStat> out;
  out.reserve(tests.size());
  for (auto& [name, t] : tests) {
    out.push_back(std::move(t));
    out.back().test = name;
  }
  std::sort(out.begin(), out.end(), testStatLess);
  return out;
}

StatusCache::StatusCache(WebDeps deps)
    : deps_(std::move(deps)),
      table_(std::make_shared<const SubjectTable>()),
      sorted_(std::make_shared<const std::vector<std::string>>()),
      key_versions_(std::make_shared<const std::unordered_map<std::string, int64_t>>()) {}

int64_t StatusCache::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock.Now().time_since_epoch())
      .count();
}

void StatusCache::refreshIfStale() {
  auto fresh = [this] {
    int64_t stamp = refresh_stamp_ns_.load();
    return stamp != 0 && nowNanos() - stamp < kRefreshEveryNs;
  };
  if (fresh()) return;
  MutexLock lock(refresh_mu_);
  // Requests that waited here share the rebuild the first of them made.
  if (!fresh()) refreshStats();
}

void StatusCache::refreshStats() {
  renderDashboard(false);
  refresh_stamp_ns_.store(nowNanos());
}

std::string StatusCache::refreshCache() {
  std::string html = renderDashboard(true).value_or("");
  int64_t now = nowNanos();
  std::atomic_store(&page_, std::make_shared<const cacheEntry>(cacheEntry{html, now}));
  refresh_stamp_ns_.store(now);
  return html;
}

void StatusCache::invalidateSnapshot() {
  refresh_stamp_ns_.store(0);
  // The page shows the same tables: the next request for it rebuilds too, so the tiles and
  // panes a browser reloads after an operation already show it.
  std::shared_ptr<const cacheEntry> current = page();
  if (current != nullptr && current->at_ns != 0) {
    std::atomic_store(&page_, std::make_shared<const cacheEntry>(cacheEntry{current->html, 0}));
  }
}

StatusCache::View StatusCache::view() {
  ReaderLock lock(mu_);
  return View{table_, sorted_, generation_.load()};
}

std::optional<hostStat> StatusCache::hostStatFor(std::string_view subject) {
  std::shared_ptr<const SubjectTable> table;
  {
    ReaderLock lock(mu_);
    table = table_;
  }
  auto it = table->find(std::string(subject));
  if (it == table->end()) return std::nullopt;
  return *it->second;
}

std::vector<rttHostPairs> StatusCache::snapshotRTTPairs() {
  // A published table never changes, so the copy is made after the lock is released and a
  // rebuild waiting to publish is not held up by it.
  std::shared_ptr<const SubjectTable> table;
  {
    ReaderLock lock(mu_);
    table = table_;
  }
  std::vector<rttHostPairs> out;
  out.reserve(table->size());
  for (const auto& [subject, h] : *table) out.push_back({subject, h->rtt});
  return out;
}

FleetTotals StatusCache::tallyStats() {
  std::shared_ptr<const SubjectTable> table;
  {
    ReaderLock lock(mu_);
    table = table_;
  }
  FleetTotals t;
  for (const auto& [subject, h] : *table) {
    t.oks += h->oks;
    t.warns += h->warns + (h->stale == 1 ? 1 : 0);
    t.crits += h->crits + (h->stale == 2 ? 1 : 0);
    for (const testStat& test : h->tests) {
      if (!test.ack.empty()) ++t.acked;
    }
    if (h->stale == 0) ++t.fresh;
  }
  t.subjects = static_cast<int64_t>(table->size());
  return t;
}

std::string StatusCache::foldIPSubject(std::string_view name) {
  std::string_view address = name.substr(0, name.find('%'));
  if (!isIPLiteral(address)) return std::string(name);
  Store& store = deps_.store;
  std::string host = store.HostForIPFresh(address, kIPFoldFreshSeconds);
  if (host.empty() || host == name || isIPLiteral(host)) return std::string(name);
  if (!store.IsHost(host) && !store.IsMinimal(host)) return std::string(name);
  return host;
}

std::shared_ptr<const std::vector<Line>> StatusCache::memoOwnerLines(std::string_view key,
                                                                     int64_t version,
                                                                     const Zblob& zblob) {
  MutexLock lock(memo_mu_);
  auto it = memo_.find(std::string(key));
  if (it != memo_.end() && it->second.ver == version) return it->second.lines;
  std::vector<Line> page = HostEntry(version, zblob).ReportWeb(deps_.codec).TakePage();
  // Kept in test order (a report's own order within one test), so a rebuild reads a subject's
  // tests off in order instead of sorting them each time.
  std::vector<uint32_t> order(page.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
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
  std::erase_if(memo_, [&](const auto& entry) { return !key_versions.contains(entry.first); });
}

bool StatusCache::versionsEqual(const std::unordered_map<std::string, int64_t>& key_versions) {
  size_t seen = 0;
  bool equal = true;
  std::string probe;
  deps_.store.forEachLocked(false, [&](std::string_view key, int64_t version, const Zblob&) {
    if (key.starts_with(kBinPrefix)) return true;
    ++seen;
    probe.assign(key);
    auto it = key_versions.find(probe);
    equal = it != key_versions.end() && it->second == version;
    return equal;
  });
  return equal && seen == key_versions.size();
}

std::string genCached(StatusCache& cache, GenSlot& slot, const std::function<std::string()>& build) {
  int64_t generation = cache.generation();
  {
    MutexLock lock(slot.mu);
    if (slot.generation == generation) return slot.bytes;
  }
  std::string bytes = build();
  MutexLock lock(slot.mu);
  slot.generation = generation;
  slot.bytes = bytes;
  return bytes;
}

}  // namespace hivrel
