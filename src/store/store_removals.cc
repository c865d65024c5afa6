// Removals (an operator's decision that gossips as an "rm/" entry) and minimal stubs (hosts
// that hold nothing for others and so are never dialled).
#include <limits>

#include "base/log.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "store/store.h"

namespace hivrel {
namespace {

// `time + margin`, held at the ends of the range: a huge margin means "never", not a sum that
// wraps into the past.
int64_t saturatingAdd(int64_t time, int64_t margin) {
  // __builtin_add_overflow reports a wrapped sum, and the result is then pinned to the end the
  // margin's sign points to. So INT64_MAX - 10 plus a 600-second margin gives INT64_MAX.
  int64_t sum;
  if (!__builtin_add_overflow(time, margin, &sum)) return sum;
  return margin > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

void Store::RemoveRecord(std::string_view host, std::string_view by, std::string_view comment) {
  storeRm(host, by, clock_.UnixSeconds(), comment, false);
}

void Store::storeRm(std::string_view host, std::string_view by, int64_t at,
                    std::string_view comment, bool deleted) {
  std::string json =
      EncodeRmPayload({std::string(host), std::string(by), at, std::string(comment), deleted});
  std::string canon;
  {
    WriterLock lock(mu_);
    canon = removalCanonLocked(host);
    // An empty canonical form stops here with nothing written.
    if (canon.empty()) return;
  }
  // mu_ is released for this call and taken again below. StoreMonotonic gives the record a version
  // above any stored one, and returns 0 when the key is refused.
  int64_t version = StoreMonotonic(std::string(kRmPrefix) + canon, codec_.Compress(json));
  WriterLock lock(mu_);
  // A cancellation clears removed_ whatever version came back. An active removal is recorded only
  // when the store accepted it.
  if (deleted) {
    removed_.erase(canon);
  } else if (version != 0) {
    removed_[internLocked(canon)] = version;
  }
}

// Writes the cancelling record only when the host is currently removed, so a second call leaves
// the stored version unchanged.
void Store::UnremoveRecord(std::string_view host) {
  if (host.empty()) return;
  std::string canon;
  {
    ReaderLock lock(mu_);
    canon = removalCanonLocked(host);
    if (!removed_.contains(canon)) return;
  }
  storeRm(canon, "auto", clock_.UnixSeconds(), "", true);
  msgLine({"Removal canceled, ", host, " reported again"});
}

// Applies a stored removal record, taking the host from the key and not from the payload's host
// field. It ignores empty blobs, an empty or non-host key tail such as rm/a/b, and undecodable
// payloads. The version replaces any earlier one without comparison.
void Store::NoteRm(std::string_view key, int64_t version, const Zblob& zblob) {
  if (!key.starts_with(kRmPrefix) || zblob.empty()) return;
  std::string_view host = key.substr(kRmPrefix.size());
  if (host.empty() || !isHostKey(host)) return;
  std::optional<RmPayload> payload = DecodeRmPayload(codec_.Decompress(zblob.Bytes()));
  if (!payload) return;
  WriterLock lock(mu_);
  std::string canon = removalCanonLocked(host);
  if (payload->Deleted) {
    removed_.erase(canon);
  } else {
    removed_[internLocked(canon)] = version;
  }
}

std::optional<int64_t> Store::RemovedVersion(std::string_view key) {
  ReaderLock lock(mu_);
  auto it = removed_.find(removalCanonLocked(key));
  if (it == removed_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> Store::RemovedSnapshot() {
  ReaderLock lock(mu_);
  std::set<std::string> out;
  for (const auto& [host, version] : removed_) out.emplace(host);
  return out;
}

// Cancels only when the report is strictly later than the removal plus the skew margin. With a
// 600-second margin and removal at T, a report at T+600 keeps the removal and T+601 cancels it.
void Store::ReportArrival(std::string_view host, int64_t when) {
  std::optional<int64_t> removed_at = RemovedVersion(host);
  if (removed_at && saturatingAdd(*removed_at, options_.rm_skew_seconds) < when)
    UnremoveRecord(host);
}

// Copies every rm/ record out during the walk, then runs NoteRm, which takes the writer lock, only
// after forEach has returned.
void Store::InitRemovals() {
  std::vector<std::pair<std::string, HostEntry>> records;
  forEach(false, [&](std::string_view key, int64_t version, const Zblob& zblob) {
    if (key.starts_with(kRmPrefix))
      records.emplace_back(std::string(key), HostEntry(version, zblob));
    return true;
  });
  for (const auto& [key, entry] : records) NoteRm(key, entry.Version(), entry.zblob());
}

// Log lines are gathered under the writer lock and written after it is released. The seeder is
// forced dialable. Any other real host key is undialled before being marked minimal, so the two
// states never overlap.
void Store::LearnMinimal(std::string_view key) {
  TraceScope trace;
  Logs logs;
  {
    WriterLock lock(mu_);
    std::string canon = canonicalizeLocked(key);
    if (Slot* slot = touchLocked(canon, logs); slot != nullptr) {
      std::string_view k = internLocked(canon);
      if (k == seeder_) {
        setMinimalLocked(*slot, false);
        makeDialableLocked(k, *slot);
      } else if (isHostKey(k) && !isFakeKey(k)) {
        undialLocked(*slot);
        setMinimalLocked(*slot, true);
      }
    }
  }
  writeLogs(logs);
}

// An empty entry in hosts counts as naming the key itself.
bool Store::declaresSelfLocked(const std::vector<std::string>& hosts, std::string_view key) {
  for (const std::string& host : hosts) {
    if (host.empty() || canonicalizeLocked(host) == canonicalizeLocked(key)) return true;
  }
  return false;
}

void Store::updateMinimalLocked(std::string_view key, bool declares_minimal) {
  if (!isHostKey(key) || isFakeKey(key)) return;
  Slot* slot = findLocked(key);
  if (slot == nullptr) return;
  // Takes the key text owned by hosts_ rather than the caller's view before handing it on.
  std::string_view k = hosts_.find(key)->first;
  if (!seeder_.empty() && k == seeder_) {
    // The seeder is everyone's first port of call, so it stays dialable whatever it says.
    setMinimalLocked(*slot, false);
    makeDialableLocked(k, *slot);
  } else if (declares_minimal) {
    undialLocked(*slot);
    setMinimalLocked(*slot, true);
  } else if (slot->minimal || slot->dial_on_report) {
    // A report without the declaration restores dialling only for slots that are minimal or
    // waiting for a report; other slots are left alone.
    setMinimalLocked(*slot, false);
    makeDialableLocked(k, *slot);
  }
}

bool Store::IsMinimal(std::string_view key) {
  ReaderLock lock(mu_);
  const Slot* slot = findLocked(canonicalizeLocked(key));
  return slot != nullptr && slot->minimal;
}

std::set<std::string> Store::MinimalSnapshot() {
  ReaderLock lock(mu_);
  std::set<std::string> out;
  for (const auto& [key, slot] : hosts_)
    if (slot.minimal) out.emplace(key);
  return out;
}

bool Store::isDialableOrMinimalLocked(std::string_view key) {
  const Slot* slot = findLocked(key);
  return slot != nullptr && (slot->dial_index >= 0 || slot->minimal);
}

bool Store::gateKnowsLocked(std::string_view key) {
  const Slot* slot = findLocked(key);
  // Unlike isDialableOrMinimalLocked, this also knows slots that are waiting for a report.
  return slot != nullptr && (slot->dial_index >= 0 || slot->minimal || slot->dial_on_report);
}

// Checks the host as given and its canonical form. Each is compared with the own name and the
// seeder, then looked up as a dialable or minimal slot under that form or its shortName. Only
// shortening is tried, so tiny.example.lan is live through tiny.
bool Store::hasLiveHostLocked(std::string_view host) {
  std::string canon = removalCanonLocked(host);
  std::string my_id = options_.own_name ? options_.own_name() : std::string();
  for (std::string_view form : {host, std::string_view(canon)}) {
    if (form == my_id || (!seeder_.empty() && form == seeder_)) return true;
    if (isDialableOrMinimalLocked(form) || isDialableOrMinimalLocked(shortName(form))) return true;
  }
  return false;
}

bool Store::hasLiveHost(std::string_view host) {
  ReaderLock lock(mu_);
  return hasLiveHostLocked(host);
}

}  // namespace hivrel
