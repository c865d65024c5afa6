// The rebuild of the status cache: a full pass over the store's host entries when any store
// key changed since the last full pass, otherwise an incremental pass over the cached records
// that only refreshes staleness, re-derives acknowledged tests and drops removed subjects.
#include <algorithm>
#include <map>

#include "config/settings.h"
#include "platform/clock.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "web/order.h"
#include "web/status_cache.h"

namespace hivrel {
namespace {

// Caps the RTT pairs kept per subject: a winning RTT line with 40 pairs keeps only its first 32.
constexpr size_t kMaxSubjectRTT = 32;
// Only lines of this test have their value parsed into the subject's RTT pairs.
constexpr std::string_view kRTTTest = "RTT";
// Added to the page's test names after every rebuild, whether or not any line carries this test.
constexpr std::string_view kLastReportedTest = "LastReported";

using KeyVersions = std::unordered_map<std::string, int64_t>;

// A subject while a full pass gathers it.
struct subjectAgg {
  // Highest version among the store keys that fold to this subject; lines that only mention the
  // subject from another key never raise it.
  int64_t version = 0;
  // The key that supplied that highest version.
  std::string lastReporter;
  std::map<std::string, testStat> tests;
  std::vector<reportedLine> reported;
  std::vector<RTTPair> rtt;
};

// The comparison is strict, so at equal versions the first key walked stays the last reporter, and
// a key of version 0 or less never sets it.
void mergeVersion(subjectAgg& agg, std::string_view key, int64_t version) {
  if (version > agg.version) {
    agg.version = version;
    agg.lastReporter = key;
  }
}

// Whether a line of entry (key, version), about `host_name` before folding, takes the test
// from `winner`: a newer version always does; at equal version the subject's own report wins,
// and between foreign reporters the key that sorts first.
bool replacesWinner(const testStat& winner, std::string_view key, int64_t version,
                    std::string_view host_name) {
  if (winner.ver != version) return winner.ver < version;
  // Example: at equal version with the winner from mon9, a line from key mon10 about web1 replaces
  // it, since mon10 sorts before mon9 by bytes; once web1's own report has won, no foreign key at
  // that version displaces it.
  return winner.reporter != host_name && (key == host_name || key < winner.reporter);
}

// Orders a subject's reported lines by test in testLess order, then by reporting key, then by
// value.
bool reportedLess(const reportedLine& a, const reportedLine& b) {
  const Line& la = *a.line;
  const Line& lb = *b.line;
  if (la.Test != lb.Test) return testLess(la.Test, lb.Test);
  if (a.reporter != b.reporter) return a.reporter < b.reporter;
  return la.Value < lb.Value;
}

// Natural order; texts it finds equal (a007 and a7) by bytes, so the list never depends on
// the order the table was filled in.
bool subjectLess(const std::string& a, const std::string& b) {
  if (naturalCompare(a, b, false)) return true;
  if (naturalCompare(b, a, false)) return false;
  return a < b;
}

// True when acknowledgement handling could change this subject: a test already carries an ack or a
// status that differs from its raw one, or a non-OK test now has an entry in the index. An OK test
// without an ack is never looked up.
bool needsRederive(std::string_view subject, const hostStat& h, const AckIndex& index) {
  for (const testStat& t : h.tests) {
    if (!t.ack.empty() || t.status != t.raw) return true;
    if (t.raw != 0 && index.contains(ackKey(subject, t.test))) return true;
  }
  return false;
}

// Compares only status and ack, pairwise and in order; lists of different length are unequal.
bool sameEffectiveStatuses(const std::vector<testStat>& a, const std::vector<testStat>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const testStat& x, const testStat& y) { return x.status == y.status && x.ack == y.ack; });
}

// staleKey is kept alongside the text so the incremental pass can tell, by comparing keys, when
// the staleness text needs recomputing.
void setStaleness(hostStat& h, int64_t now) {
  auto [stale, text] = StaleStatus(h.version, now);
  h.stale = stale;
  h.lastSeen = std::move(text);
  h.staleKey = staleKeyFor(h.version, now);
}

// All subject names in subjectLess order, shared read-only with readers of the cache.
std::shared_ptr<const std::vector<std::string>> sortedSubjects(const SubjectTable& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(entry.first);
  std::sort(names.begin(), names.end(), subjectLess);
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// Version of every store key outside kBinPrefix; a later rebuild compares this snapshot through
// versionsEqual to choose between the incremental and the full pass.
KeyVersions keyVersionsOf(Store& store) {
  KeyVersions out;
  store.forEachLocked(false, [&](std::string_view key, int64_t version, const Zblob&) {
    if (!key.starts_with(kBinPrefix)) out.emplace(key, version);
    return true;
  });
  return out;
}

}  // namespace

// Rebuilds the cache and, when with_page is set, gathers page statistics from every kept subject
// on the way; without a page it returns nullopt.
std::optional<std::string> StatusCache::renderDashboard(bool with_page) {
  std::optional<statsAccum> accum;
  if (with_page) accum.emplace();
  Store& store = deps_.store;
  const int64_t now = deps_.clock.UnixSeconds();
  // The acknowledgement index and the removed set are read once, before the snapshot, so every
  // subject is judged against the same state.
  const AckIndex index = buildAckIndex(store, deps_.codec);
  const std::set<std::string> removed = store.RemovedSnapshot();
  auto isRemoved = [&](const std::string& subject) {
    // Subjects are matched by their canonical form; an empty removed set skips canonicalizing
    // altogether.
    return !removed.empty() && removed.contains(store.CanonicalSubject(subject));
  };

  std::shared_ptr<const SubjectTable> old_table;
  std::shared_ptr<const std::vector<std::string>> old_sorted;
  std::shared_ptr<const KeyVersions> old_versions;
  bool built, ack_was_empty;
  {
    // Only the shared pointers are copied under the reader lock; the store is then read without
    // holding it.
    ReaderLock lock(mu_);
    old_table = table_;
    old_sorted = sorted_;
    old_versions = key_versions_;
    built = built_;
    ack_was_empty = ack_index_was_empty_;
  }

  auto table = std::make_shared<SubjectTable>();
  std::shared_ptr<const std::vector<std::string>> sorted;
  std::shared_ptr<const KeyVersions> versions;
  bool advance = false;

  // Incremental pass: the cache was built once and no key's version changed since the last full
  // pass.
  if (built && versionsEqual(*old_versions)) {
    // When the index is empty now and was empty at the last rebuild, no ack can have appeared or
    // gone, so rederiving is skipped.
    const bool recheck = !(index.empty() && ack_was_empty);
    bool dropped = false;
    table->reserve(old_table->size());
    for (const auto& [subject, old] : *old_table) {
      if (isRemoved(subject)) {
        dropped = true;
        continue;
      }
      HostStatPtr kept = old;
      std::shared_ptr<hostStat> copy;
      // Cached records are shared with readers of the old table, so changes go to a copy; an empty
      // lastSeen forces the first staleness update.
      if (staleKeyFor(old->version, now) != old->staleKey || old->lastSeen.empty()) {
        copy = std::make_shared<hostStat>(*old);
        setStaleness(*copy, now);
        // The generation advances only when the visible staleness changed, not merely its key.
        if (copy->stale != old->stale || copy->lastSeen != old->lastSeen) advance = true;
        kept = copy;
      }
      if (recheck && needsRederive(subject, *old, index)) {
        // Starts from the staleness copy when there is one, so that update is not lost.
        auto rederived = std::make_shared<hostStat>(copy ? *copy : *old);
        rederiveSubject(subject, *rederived, index);
        // A rederived record is kept only if some status or ack differs; otherwise the copy or the
        // old record stays.
        if (!sameEffectiveStatuses(rederived->tests, old->tests)) {
          advance = true;
          kept = rederived;
        } else if (!copy) {
          kept = old;
        }
      }
      if (accum) accum->add(subject, *kept);
      table->emplace(subject, std::move(kept));
    }
    // Removing subjects keeps the others' relative order, so the old sorted list is filtered
    // rather than sorted again. With nothing dropped, sorted stays null and the published list is
    // kept.
    if (dropped) {
      advance = true;
      std::vector<std::string> names;
      names.reserve(table->size());
      for (const std::string& name : *old_sorted) {
        if (table->contains(name)) names.push_back(name);
      }
      sorted = std::make_shared<const std::vector<std::string>>(std::move(names));
    }
  } else {
    // Taken before the entries are read: a key that changes meanwhile then differs at the
    // next rebuild and is read again, instead of being recorded as read.
    versions = std::make_shared<const KeyVersions>(keyVersionsOf(store));
    // With MinimalMemory set, entries whose blob is empty are skipped.
    const bool minimal = deps_.settings.MinimalMemory();
    std::unordered_map<std::string, subjectAgg> aggs;
    aggs.reserve(versions->size());
    store.forEach(true, [&](std::string_view key, int64_t version, const Zblob& zblob) {
      if (minimal && zblob.empty()) return true;
      // Lines are memoized per key and version, so an unchanged entry is not decoded again.
      std::shared_ptr<const std::vector<Line>> lines = memoOwnerLines(key, version, zblob);
      // The entry's own subject is its key folded by foldIPSubject, and only that subject takes
      // the entry's version.
      subjectAgg& own = aggs[foldIPSubject(key)];
      mergeVersion(own, key, version);
      own.reported.reserve(own.reported.size() + lines->size());
      for (const Line& line : *lines) {
        // A line without Host is about the reporting key itself; the comparison with the key is
        // made before folding.
        std::string_view host_name = line.Host.empty() ? key : std::string_view(line.Host);
        // References into an unordered_map stay valid when an insert rehashes it, so own survives
        // a new foreign subject being added here.
        subjectAgg& agg = host_name == key ? own : aggs[foldIPSubject(host_name)];
        // The aliasing shared_ptr keeps the whole memoized line vector alive while pointing at one
        // line.
        agg.reported.push_back({std::shared_ptr<const Line>(lines, &line), std::string(key)});
        // The first line seen for a test wins outright; later ones must pass replacesWinner.
        auto [it, is_new] = agg.tests.try_emplace(line.Test);
        testStat& winner = it->second;
        if (!is_new && !replacesWinner(winner, key, version, host_name)) continue;
        // Status starts equal to raw with no ack; rederiveSubject applies acknowledgements after
        // aggregation.
        winner.status = winner.raw = line.Status;
        winner.value = line.Value;
        winner.reporter = key;
        winner.ver = version;
        winner.ack.clear();
        // The winning RTT line replaces the subject's pairs, so they always come from the current
        // winner.
        if (line.Test == kRTTTest) {
          std::vector<RTTPair> pairs = ParseRTTValue(line.Value).pairs;
          if (pairs.size() > kMaxSubjectRTT) pairs.resize(kMaxSubjectRTT);
          agg.rtt = std::move(pairs);
        }
      }
      return true;
    });
    table->reserve(aggs.size());
    for (auto& [subject, agg] : aggs) {
      // Removed subjects are dropped only after aggregation, so lines their keys reported about
      // other subjects still count there.
      if (isRemoved(subject)) continue;
      auto h = std::make_shared<hostStat>();
      h->version = agg.version;
      h->lastReporter = std::move(agg.lastReporter);
      h->rtt = std::move(agg.rtt);
      h->tests = freezeTests(std::move(agg.tests));
      rederiveSubject(subject, *h, index);
      // Stable, so lines equal in test, reporter and value keep the store's walk order.
      std::stable_sort(agg.reported.begin(), agg.reported.end(), reportedLess);
      h->reported = std::make_shared<const std::vector<reportedLine>>(std::move(agg.reported));
      setStaleness(*h, now);
      if (accum) accum->add(subject, *h);
      table->emplace(subject, std::move(h));
    }
    sorted = sortedSubjects(*table);
    // Memoized lines are pruned against the version snapshot taken for this pass.
    pruneOwnerMemo(*versions);
    // A full pass always advances the generation.
    advance = true;
  }

  {
    // After an incremental pass versions is null, so key_versions_ and built_ stay as they were
    // and the next rebuild still compares against the last full pass.
    WriterLock lock(mu_);
    table_ = std::move(table);
    if (sorted) sorted_ = std::move(sorted);
    if (versions) {
      key_versions_ = std::move(versions);
      built_ = true;
    }
    // Remembered for the next incremental pass's decision whether to recheck acks.
    ack_index_was_empty_ = index.empty();
    if (advance) generation_.fetch_add(1);
  }

  if (!accum) return std::nullopt;
  accum->tests.insert(std::string(kLastReportedTest));
  // Without a page renderer a page request gets an empty string.
  if (!deps_.render_page) return std::string();
  return deps_.render_page(*accum);
}

}  // namespace hivrel
