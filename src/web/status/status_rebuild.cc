// The rebuild of the status cache: a full pass over the store's host entries when any store
// key changed since the last full pass, otherwise an incremental pass over the cached records
// that only refreshes staleness, re-derives acknowledged tests and drops removed subjects.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>

#include "config/settings.h"
#include "platform/clock.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "web/status/order.h"
#include "web/status/status_cache.h"

namespace hivrel {
namespace {

constexpr size_t kMaxSubjectRTT = 32;
constexpr std::string_view kRTTTest = "RTT";

using KeyVersions = std::unordered_map<std::string, int64_t>;

// A host entry as a full pass read it; its lines come from the memo, in test order.
struct EntryLines {
  std::string key;
  int64_t version = 0;
  std::shared_ptr<const std::vector<Line>> lines;
};

// One line about a subject, and the entry (index into the pass's entries) that carried it.
struct LineRef {
  const Line* line;
  uint32_t entry;
};

// A subject while a full pass gathers it: its own version and every line about it in the order
// the entries were visited. Its tests, reported lines and RTT pairs are read off these lines
// when the record is made.
struct subjectAgg {
  int64_t version = 0;
  std::string lastReporter;
  std::vector<LineRef> lines;
  uint32_t first_entry = UINT32_MAX;
  bool one_entry = true;  // every line came from one entry, so they are in test order already
  // When one entry alone speaks about the subject, its record is read right after that entry
  // is visited, while its lines are still in the processor's cache (`early`), or the previous
  // record is kept when it was read off the very same lines (`reused`). Both are dropped when
  // another entry speaks about the subject too.
  std::shared_ptr<hostStat> early;
  HostStatPtr reused;

  void add(const Line& line, uint32_t entry) {
    lines.push_back({&line, entry});
    if (first_entry == UINT32_MAX) first_entry = entry;
    if (first_entry != entry) {
      one_entry = false;
      early.reset();
      reused.reset();
    }
  }
};

void mergeVersion(subjectAgg& agg, std::string_view key, int64_t version) {
  if (version > agg.version) {
    agg.version = version;
    agg.lastReporter = key;
  }
}

// Whether a line of entry (key, version), about `host_name` before folding, takes the test
// from `winner`: a newer version always does; at equal version the subject's own report wins,
// and between foreign reporters the key that sorts first.
bool replacesWinner(std::string_view winner_reporter, int64_t winner_ver, std::string_view key,
                    int64_t version, std::string_view host_name) {
  if (winner_ver != version) return winner_ver < version;
  return winner_reporter != host_name && (key == host_name || key < winner_reporter);
}

// The tests, reported lines and RTT pairs of a subject from its lines: for each test the
// winner among its lines in visit order, and every line by test, reporter and value.
void readLines(subjectAgg& agg, const std::vector<EntryLines>& entries, hostStat& h) {
  std::vector<LineRef>& refs = agg.lines;
  if (!agg.one_entry) {
    std::stable_sort(refs.begin(), refs.end(), [](const LineRef& a, const LineRef& b) {
      return testLess(a.line->Test, b.line->Test);
    });
  }
  auto reported = std::make_shared<std::vector<reportedLine>>();
  reported->reserve(refs.size());
  h.tests.reserve(refs.size());
  auto report = [&](const LineRef& r) {
    const EntryLines& e = entries[r.entry];
    reported->push_back({std::shared_ptr<const Line>(e.lines, r.line), e.key});
  };
  for (size_t i = 0, end; i < refs.size(); i = end) {
    const std::string& test = refs[i].line->Test;
    end = i + 1;
    while (end < refs.size() && refs[end].line->Test == test) ++end;
    size_t w = i;
    for (size_t k = i + 1; k < end; ++k) {
      const EntryLines& e = entries[refs[k].entry];
      const std::string& host = refs[k].line->Host;
      if (replacesWinner(entries[refs[w].entry].key, entries[refs[w].entry].version, e.key,
                         e.version, host.empty() ? std::string_view(e.key) : host)) {
        w = k;
      }
    }
    const Line& win = *refs[w].line;
    const EntryLines& from = entries[refs[w].entry];
    testStat& t = h.tests.emplace_back();
    t.test = test;
    t.status = t.raw = win.Status;
    t.value = win.Value;
    t.reporter = from.key;
    t.ver = from.version;
    if (test == kRTTTest) {
      h.rtt = ParseRTTValue(win.Value).pairs;
      if (h.rtt.size() > kMaxSubjectRTT) h.rtt.resize(kMaxSubjectRTT);
    }
    if (end - i == 1) {
      report(refs[i]);
      continue;
    }
    // Sorted apart, so the lines keep their visit order for a later reading.
    std::vector<LineRef> group(refs.begin() + i, refs.begin() + end);
    std::stable_sort(group.begin(), group.end(), [&](const LineRef& a, const LineRef& b) {
      const std::string& ka = entries[a.entry].key;
      const std::string& kb = entries[b.entry].key;
      if (ka != kb) return ka < kb;
      return a.line->Value < b.line->Value;
    });
    for (const LineRef& r : group) report(r);
  }
  h.reported = std::move(reported);
}

// Whether a record's lines are exactly `lines`, every line of one decoded report.
bool readOff(const hostStat& h, const std::vector<Line>& lines) {
  if (h.reported == nullptr || h.reported->size() != lines.size()) return false;
  std::less<const Line*> before;
  const Line* end = lines.data() + lines.size();
  return std::all_of(h.reported->begin(), h.reported->end(), [&](const reportedLine& r) {
    return !before(r.line.get(), lines.data()) && before(r.line.get(), end);
  });
}

// Reads the record of a subject whose lines all came from the entry just visited, unless the
// previous record was read off the same decoded report.
void readEarly(const std::string& subject, subjectAgg& agg, const std::vector<EntryLines>& entries,
               const SubjectTable& previous, const AckIndex& index) {
  const std::vector<Line>& lines = *entries[agg.first_entry].lines;
  if (agg.lines.size() == lines.size()) {
    auto it = previous.find(subject);
    if (it != previous.end() && readOff(*it->second, lines)) {
      agg.reused = it->second;
      return;
    }
  }
  agg.early = std::make_shared<hostStat>();
  readLines(agg, entries, *agg.early);
  rederiveSubject(subject, *agg.early, index);
}

bool needsRederive(std::string_view subject, const hostStat& h, const AckIndex& index) {
  for (const testStat& t : h.tests) {
    if (!t.ack.empty() || t.status != t.raw) return true;
    if (t.raw != 0 && index.contains(ackKey(subject, t.test))) return true;
  }
  return false;
}

bool sameEffectiveStatuses(const std::vector<testStat>& a, const std::vector<testStat>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const testStat& x, const testStat& y) { return x.status == y.status && x.ack == y.ack; });
}

// StaleStatus of the versions met in one rebuild. A fleet's hosts report within the same few
// seconds, and the local-time text is the dearest part of a record's staleness.
class StalenessTexts {
 public:
  explicit StalenessTexts(int64_t now) : now_(now) {}

  void set(hostStat& h) {
    auto [it, added] = texts_.try_emplace(h.version);
    if (added) it->second = StaleStatus(h.version, now_);
    h.stale = it->second.first;
    h.lastSeen = it->second.second;
    h.staleKey = staleKeyFor(h.version, now_);
  }

 private:
  const int64_t now_;
  std::unordered_map<int64_t, std::pair<uint8_t, std::string>> texts_;
};

// The subjects in natural order; names it finds equal (a007 and a7) by bytes, so the list
// never depends on the order the table was filled in.
std::shared_ptr<const std::vector<std::string>> sortedSubjects(const SubjectTable& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(entry.first);
  auto natural = [](const std::string& a, const std::string& b) {
    return naturalCompare(a, b, false);
  };
  std::sort(names.begin(), names.end(), natural);
  for (auto run = names.begin(); run != names.end();) {
    auto end = run + 1;
    while (end != names.end() && !natural(*run, *end)) ++end;
    if (end - run > 1) std::sort(run, end);
    run = end;
  }
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// What brings a kept record up to date in one rebuild.
struct RecordUpdate {
  int64_t now;
  StalenessTexts& staleness;
  const AckIndex* index;  // null when acknowledgements need no second look
};

// `old` brought up to date without reading its lines again: its own version, its staleness and
// its effective statuses. `old` itself when nothing changed; `shown` is set when a text or a
// status the views show changed.
HostStatPtr updateRecord(const std::string& subject, const HostStatPtr& old, int64_t version,
                         const std::string& last_reporter, RecordUpdate& u, bool& shown) {
  std::shared_ptr<hostStat> copy;
  if (old->version != version || old->lastReporter != last_reporter) {
    copy = std::make_shared<hostStat>(*old);
    copy->version = version;
    copy->lastReporter = last_reporter;
  }
  // The minute count of a version ahead of the clock stays 0 while the version may turn from
  // untrusted to trusted, so such a version is graded again every time.
  if (copy || old->lastSeen.empty() || version > u.now ||
      staleKeyFor(version, u.now) != old->staleKey) {
    if (!copy) copy = std::make_shared<hostStat>(*old);
    u.staleness.set(*copy);
    shown = shown || copy->stale != old->stale || copy->lastSeen != old->lastSeen;
  }
  if (u.index != nullptr && needsRederive(subject, *old, *u.index)) {
    auto rederived = std::make_shared<hostStat>(copy ? *copy : *old);
    rederiveSubject(subject, *rederived, *u.index);
    if (!sameEffectiveStatuses(rederived->tests, old->tests)) {
      shown = true;
      copy = std::move(rederived);
    }
  }
  if (copy) return copy;
  return old;
}

// The natural order of the table's subjects; `previous` again when the subjects are the same.
std::shared_ptr<const std::vector<std::string>> sortedSubjects(
    const SubjectTable& table, const SubjectTable& old_table,
    const std::shared_ptr<const std::vector<std::string>>& previous) {
  if (table.size() == old_table.size() &&
      std::all_of(table.begin(), table.end(),
                  [&](const auto& entry) { return old_table.contains(entry.first); })) {
    return previous;
  }
  return sortedSubjects(table);
}

}  // namespace

void StatusCache::rebuild() {
  FleetTotals totals;
  Store& store = deps_.store;
  const int64_t now = deps_.clock.UnixSeconds();
  StalenessTexts staleness(now);
  const AckIndex index = buildAckIndex(store, deps_.codec);
  const std::set<std::string> removed = store.RemovedSnapshot();
  auto isRemoved = [&](const std::string& subject) {
    return !removed.empty() && removed.contains(store.CanonicalSubject(subject));
  };

  std::shared_ptr<const SubjectTable> old_table;
  std::shared_ptr<const std::vector<std::string>> old_sorted;
  std::shared_ptr<const KeyVersions> old_versions;
  bool built, ack_was_empty;
  {
    ReaderLock lock(mu_);
    old_table = snapshot_->table;
    old_sorted = snapshot_->sorted;
    old_versions = key_versions_;
    built = built_;
    ack_was_empty = ack_index_was_empty_;
  }

  auto table = std::make_shared<SubjectTable>();
  std::shared_ptr<const std::vector<std::string>> sorted;
  std::shared_ptr<const KeyVersions> versions;
  bool advance = false;

  if (built && versionsEqual(*old_versions)) {
    const bool recheck = !(index.empty() && ack_was_empty);
    RecordUpdate update{now, staleness, recheck ? &index : nullptr};
    bool dropped = false;
    table->reserve(old_table->size());
    for (const auto& [subject, old] : *old_table) {
      if (isRemoved(subject)) {
        dropped = true;
        continue;
      }
      HostStatPtr kept =
          updateRecord(subject, old, old->version, old->lastReporter, update, advance);
      totals.add(*kept);
      table->emplace(subject, std::move(kept));
    }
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
    // One snapshot of the store gives both the versions recorded as read and the entries
    // read, so the two always agree.
    auto read_versions = std::make_shared<KeyVersions>();
    const bool minimal = deps_.settings.MinimalMemory();
    std::vector<EntryLines> entries;
    std::unordered_map<std::string, subjectAgg> aggs;
    store.forEach(false, [&](std::string_view key, int64_t version, const Zblob& zblob) {
      if (key.starts_with(kBinPrefix)) return true;
      read_versions->emplace(key, version);
      if (!isHostKey(key) || (minimal && zblob.empty())) return true;
      auto entry = static_cast<uint32_t>(entries.size());
      entries.push_back({std::string(key), version, memoOwnerLines(key, version, zblob)});
      const std::vector<Line>& lines = *entries.back().lines;
      // Elements of the map stay where they are when it grows, so these stay valid.
      auto [own_it, added] = aggs.try_emplace(foldIPSubject(key));
      const std::string& subject = own_it->first;
      subjectAgg& own = own_it->second;
      mergeVersion(own, key, version);
      own.lines.reserve(own.lines.size() + lines.size());
      for (const Line& line : lines) {
        if (line.Host.empty() || line.Host == key) {
          own.add(line, entry);
        } else {
          aggs[foldIPSubject(line.Host)].add(line, entry);
        }
      }
      if (own.one_entry && own.first_entry == entry) {
        readEarly(subject, own, entries, *old_table, index);
      }
      return true;
    });
    versions = std::move(read_versions);
    table->reserve(aggs.size());
    RecordUpdate update{now, staleness, &index};
    for (auto& [subject, agg] : aggs) {
      if (isRemoved(subject)) continue;
      HostStatPtr record;
      if (agg.reused) {
        bool shown = false;
        record = updateRecord(subject, agg.reused, agg.version, agg.lastReporter, update, shown);
      } else {
        std::shared_ptr<hostStat> h = std::move(agg.early);
        if (!h) {
          h = std::make_shared<hostStat>();
          readLines(agg, entries, *h);
          rederiveSubject(subject, *h, index);
        }
        h->version = agg.version;
        h->lastReporter = std::move(agg.lastReporter);
        staleness.set(*h);
        record = std::move(h);
      }
      totals.add(*record);
      table->emplace(subject, std::move(record));
    }
    sorted = sortedSubjects(*table, *old_table, old_sorted);
    pruneOwnerMemo(*versions);
    advance = true;
  }

  {
    WriterLock lock(mu_);
    if (!sorted) sorted = snapshot_->sorted;
    int64_t generation = advance ? generation_.load() + 1 : generation_.load();
    snapshot_ = std::make_shared<const StatusSnapshot>(
        StatusSnapshot{std::move(table), std::move(sorted), totals, generation});
    if (versions) {
      key_versions_ = std::move(versions);
      built_ = true;
    }
    ack_index_was_empty_ = index.empty();
    generation_.store(generation);
  }
  refresh_stamp_ns_.store(nowNanos());
}

}  // namespace hivrel
