/*
 * Holds every entry in one map from interned key to Slot. Beside it are a vector of dialable host
 * keys indexed from each slot and an ordered set of every non-host key. The three writes share
 * write: it checks versions under the read lock, works out any minimal declaration with no lock
 * held, then checks again and stores under the write lock. Log lines gathered under a lock are
 * written only after it is released. Host keys are counted without limit, while control and
 * slashed keys share one counter capped by ctrlCap.
 */
#include "store/store.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "report/codec.h"
#include "report/report.h"

namespace hivrel {
namespace {

// A host whose report carries this test with the value "1" runs in minimal mode.
constexpr std::string_view kMinimalTest = "Minimal";

}  // namespace

Store::Store(Clock& clock, Random& random, Codec& codec, AddressBook& addresses,
             StoreOptions options)
    : clock_(clock),
      random_(random),
      codec_(codec),
      addresses_(addresses),
      options_(std::move(options)) {}

// Called after the lock is released, so logging never runs under mu_.
void Store::writeLogs(const Logs& logs) {
  for (const Deferred& d : logs) msgLine({d.what, d.key});
}

// intern_ holds nodes, so a returned view stays valid across rehashes as long as its text remains
// in the set. find builds a temporary std::string from the view.
std::string_view Store::internLocked(std::string_view text) {
  auto it = intern_.find(std::string(text));
  if (it == intern_.end()) it = intern_.emplace(text).first;
  return *it;
}

// The key must already be canonical, since no folding happens here.
Store::Slot* Store::findLocked(std::string_view key) {
  auto it = hosts_.find(key);
  return it == hosts_.end() ? nullptr : &it->second;
}

// With planned_hosts 300 the cap is 1200. With planned_hosts 100 it is 400, so the floor
// minCtrlRecordCap applies whenever that is larger.
int64_t Store::ctrlCap() const {
  return std::max<int64_t>(minCtrlRecordCap, 4 * options_.planned_hosts);
}

// The clamp at zero keeps an extra decrement from making the count negative. The callback runs
// under the write lock.
void Store::hostCountChangedLocked(int64_t delta) {
  host_count_ = std::max<int64_t>(0, host_count_ + delta);
  if (options_.host_count_changed) options_.host_count_changed(host_count_);
}

// Interns the key only once it is admitted, so refused peer input leaves nothing behind.
Store::Slot* Store::addHostLocked(std::string_view key, Logs& logs) {
  // Control keys must be well formed and below the cap shared with the other slashed keys. Each
  // admitted one adds to ctrl_count_.
  if (isControlPrefix(key)) {
    if (!validControlKey(key)) {
      logs.push_back({"Rejecting malformed control record ", std::string(key)});
      return nullptr;
    }
    if (ctrl_count_ >= ctrlCap()) {
      logs.push_back({"Too many control records, rejecting ", std::string(key)});
      return nullptr;
    }
    ++ctrl_count_;
    key = internLocked(key);
    slashed_keys_.insert(key);
    return &hosts_[key];
  }
  // Host keys have no cap. They raise host_count_ and become dialable unless fake.
  if (isHostKey(key)) {
    key = internLocked(key);
    Slot& slot = hosts_[key];
    hostCountChangedLocked(+1);
    if (!isFakeKey(key)) makeDialableLocked(key, slot);
    return &slot;
  }
  // Any key that is neither control nor host must be a valid bin key, and it counts against the
  // same cap.
  if (!ValidBinKey(key)) {
    logs.push_back({"Rejecting malformed slashed key ", std::string(key)});
    return nullptr;
  }
  if (ctrl_count_ >= ctrlCap()) {
    logs.push_back({"Too many slashed keys, rejecting ", std::string(key)});
    return nullptr;
  }
  ++ctrl_count_;
  key = internLocked(key);
  slashed_keys_.insert(key);
  return &hosts_[key];
}

void Store::makeDialableLocked(std::string_view key, Slot& slot) {
  // Does nothing for a key that is already dialable, minimal, fake or not a host.
  if (slot.dial_index >= 0 || slot.minimal || isFakeKey(key) || !isHostKey(key)) return;
  slot.dial_index = static_cast<int32_t>(host_keys_.size());
  slot.dial_on_report = false;
  // The map's own key view is stored, so host_keys_ refers to the interned text and never to a
  // caller's buffer.
  host_keys_.push_back(hosts_.find(key)->first);
}

// Swap-with-last removal: with [a,b,c], removing a moves c to index 0, updates c's dial_index to 0
// and pops, giving [c,b]. When the slot is already last, it overwrites itself and is popped.
void Store::undialLocked(Slot& slot) {
  if (slot.dial_index < 0) return;
  std::string_view last = host_keys_.back();
  host_keys_[slot.dial_index] = last;
  hosts_.find(last)->second.dial_index = slot.dial_index;
  host_keys_.pop_back();
  slot.dial_index = -1;
}

void Store::setMinimalLocked(Slot& slot, bool on) {
  // Turning minimal on always clears dial_on_report, even when the slot was already minimal.
  if (on) slot.dial_on_report = false;
  if (slot.minimal == on) return;
  slot.minimal = on;
  minimal_count_ += on ? 1 : -1;
}

// Undials and clears minimal before erasing, so host_keys_ and minimal_count_ stay consistent.
// host_count_ and ctrl_count_ are left to the caller, as Remove does.
void Store::eraseLocked(std::string_view key) {
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  undialLocked(it->second);
  setMinimalLocked(it->second, false);
  slashed_keys_.erase(it->first);
  hosts_.erase(it);
}

bool Store::declaresMinimal(std::string_view key, const Zblob& zblob, const Report* decoded,
                            std::optional<std::string_view> text) {
  // Only real host keys with a blob can declare minimal. decoded is preferred, then the caller's
  // text, and decompressing here is the last resort.
  if (!isHostKey(key) || isFakeKey(key) || zblob.empty()) return false;
  std::vector<std::string> hosts;
  if (decoded != nullptr) {
    for (const Line& line : decoded->page()) {
      if (line.Test == kMinimalTest && line.Value == "1") hosts.push_back(line.Host);
    }
  } else {
    // Only the "Minimal" lines matter: the text is scanned, not parsed into a report.
    std::string own_text;
    // own_text owns the decompressed bytes, so the view put in text stays alive through
    // HostsOfLines.
    if (!text) text = own_text = codec_.Decompress(zblob.Bytes());
    hosts = HostsOfLines(*text, kMinimalTest, "1");
  }
  if (hosts.empty()) return false;
  ReaderLock lock(mu_);
  return declaresSelfLocked(hosts, key);
}

bool Store::VersionFromFuture(int64_t version) {
  return hivrel::VersionFromFuture(version, clock_.UnixSeconds());
}

// The write path shared by StoreAlways, StoreIfNewer and StoreMonotonic.
std::optional<int64_t> Store::write(std::string_view key, int64_t version, Zblob zblob,
                                    WriteRule rule, const Report* decoded,
                                    std::optional<std::string_view> text) {
  // now is read once and used for the future check, the monotonic version and last_seen.
  int64_t now = clock_.UnixSeconds();
  // A monotonic write picks its own version, so the 0 passed by StoreMonotonic is never tested.
  if (rule != WriteRule::kMonotonic && hivrel::VersionFromFuture(version, now)) {
    msgLine({"Rejecting future-dated version for ", key});
    return std::nullopt;
  }
  std::string canon;
  {
    ReaderLock lock(mu_);
    // This first look under the read lock lets a stale gossip write return before any decoding.
    canon = canonicalizeLocked(key);
    // Skip decoding a blob that would not be stored anyway.
    const Slot* slot = findLocked(canon);
    if (rule == WriteRule::kIfNewer && slot != nullptr && slot->entry.Version() >= version)
      return std::nullopt;
  }
  // No lock is held here, so decoding does not block other readers or writers.
  bool minimal = declaresMinimal(canon, zblob, decoded, text);
  Logs logs;
  std::optional<int64_t> written;
  {
    WriterLock lock(mu_);
    // Recomputed because folds or other writes may have changed the store between the two locks.
    canon = canonicalizeLocked(key);
    Slot* slot = findLocked(canon);
    if (rule == WriteRule::kIfNewer && slot != nullptr && slot->entry.Version() >= version)
      return std::nullopt;
    if (rule == WriteRule::kMonotonic) {
      version = now;
      // With a stored 1800000005 and now 1800000000, the version becomes 1800000006. At int64 max
      // it stays max instead of overflowing.
      if (slot != nullptr && slot->entry.Version() >= now) {
        int64_t v = slot->entry.Version();
        version = v == std::numeric_limits<int64_t>::max() ? v : v + 1;
      }
    }
    // A refused key leaves written empty, and its log line is written after unlocking.
    if (slot == nullptr) slot = addHostLocked(canon, logs);
    if (slot != nullptr) {
      slot->entry = HostEntry(version, std::move(zblob));
      slot->last_seen = now;
      // The minimal flag is updated from the declaration found with no lock, now applied under the
      // write lock.
      updateMinimalLocked(canon, minimal);
      written = version;
    }
  }
  writeLogs(logs);
  return written;
}

void Store::Add(std::string_view key) {
  TraceScope trace;
  Logs logs;
  {
    WriterLock lock(mu_);
    touchLocked(canonicalizeLocked(key), logs);
  }
  writeLogs(logs);
}

// A refused key returns null, and last_seen is left untouched.
Store::Slot* Store::touchLocked(std::string_view key, Logs& logs) {
  Slot* slot = findLocked(key);
  if (slot == nullptr) slot = addHostLocked(key, logs);
  if (slot != nullptr) slot->last_seen = clock_.UnixSeconds();
  return slot;
}

void Store::StoreAlways(std::string_view key, int64_t version, Zblob zblob) {
  TraceScope trace;
  write(key, version, std::move(zblob), WriteRule::kAlways);
}

bool Store::StoreIfNewer(std::string_view key, int64_t version, Zblob zblob,
                         std::optional<std::string_view> text) {
  TraceScope trace;
  return write(key, version, std::move(zblob), WriteRule::kIfNewer, nullptr, text).has_value();
}

int64_t Store::StoreMonotonic(std::string_view key, Zblob zblob, const Report* decoded) {
  // A refused key returns 0.
  return write(key, 0, std::move(zblob), WriteRule::kMonotonic, decoded).value_or(0);
}

bool Store::Seed(std::string_view key, int64_t version, Zblob zblob) {
  TraceScope trace;
  // Control and bin keys are refused here, before any lock is taken.
  if (!isHostKey(key)) {
    msgLine({"Rejecting seed of control/bin key ", key});
    return false;
  }
  WriterLock lock(mu_);
  std::string canon = canonicalizeLocked(key);
  Slot* slot = findLocked(canon);
  if (slot == nullptr) {
    // The slot is created directly, not through addHostLocked. It is therefore never made dialable
    // and skips the cap, the minimal check and the version test.
    slot = &hosts_[internLocked(canon)];
    hostCountChangedLocked(+1);
  }
  slot->entry = HostEntry(version, std::move(zblob));
  slot->last_seen = clock_.UnixSeconds();
  return true;
}

LoadedEntry Store::LoadCanonical(std::string_view key) {
  TraceScope trace;
  ReaderLock lock(mu_);
  LoadedEntry out;
  // The canonical key is returned even when nothing is found.
  out.key = canonicalizeLocked(key);
  if (const Slot* slot = findLocked(out.key)) {
    out.version = slot->entry.Version();
    out.zblob = slot->entry.zblob();
    out.found = true;
  }
  return out;
}

void Store::Remove(std::string_view key) {
  WriterLock lock(mu_);
  std::string canon = canonicalizeLocked(key);
  auto it = hosts_.find(canon);
  if (it == hosts_.end()) return;
  std::string_view k = it->first;
  // seeder_ is cleared so it never names a key that is gone.
  if (k == seeder_) seeder_ = {};
  // Both classifications are read before erasing. k points into intern_, which eraseLocked leaves
  // alone.
  bool host = isHostKey(k);
  bool ctrl = isControlPrefix(k);
  eraseLocked(k);
  if (ctrl) {
    --ctrl_count_;
  } else if (host) {
    hostCountChangedLocked(-1);
  } else if (ctrl_count_ > 0) {
    --ctrl_count_;
  }
}

int64_t Store::NumHosts() {
  ReaderLock lock(mu_);
  return host_count_;
}

int64_t Store::NumDialable() {
  ReaderLock lock(mu_);
  return static_cast<int64_t>(host_keys_.size());
}

std::string Store::RandomHost() {
  TraceScope trace;
  ReaderLock lock(mu_);
  if (host_keys_.empty()) return "";
  // The index is drawn from random_ while the read lock is held, so host_keys_ cannot shrink in
  // between.
  return std::string(host_keys_[random_.Uniform(static_cast<int64_t>(host_keys_.size()))]);
}

std::vector<std::string> Store::DialableSnapshot() {
  ReaderLock lock(mu_);
  // Copies the texts, so the snapshot outlives the lock.
  return std::vector<std::string>(host_keys_.begin(), host_keys_.end());
}

bool Store::IsHost(std::string_view key) {
  ReaderLock lock(mu_);
  const Slot* slot = findLocked(canonicalizeLocked(key));
  // True only for dialable keys, so seeded and minimal hosts read false.
  return slot != nullptr && slot->dial_index >= 0;
}

void Store::SetSeederName(std::string_view key) {
  WriterLock lock(mu_);
  std::string canon = canonicalizeLocked(key);
  // The name is interned even when no entry exists yet, so seeder_ can hold a key before its first
  // report.
  seeder_ = internLocked(canon);
  // A seeder marked minimal is cleared and made dialable again.
  if (Slot* slot = findLocked(seeder_); slot != nullptr && slot->minimal) {
    setMinimalLocked(*slot, false);
    makeDialableLocked(seeder_, *slot);
  }
}

void Store::forEachUnderLock(bool hosts_only, const Visitor& visit) {
  TraceScope trace;
  ReaderLock lock(mu_);
  for (const auto& [key, slot] : hosts_) {
    if (hosts_only && !isHostKey(key)) continue;
    // The visitor runs under the read lock, and returning false ends the walk at once.
    if (!visit(key, slot.entry.Version(), slot.entry.zblob())) return;
  }
}

void Store::forEach(bool hosts_only, const Visitor& visit) {
  TraceScope trace;
  std::vector<std::pair<std::string, HostEntry>> snapshot;
  {
    ReaderLock lock(mu_);
    snapshot.reserve(hosts_.size());
    for (const auto& [key, slot] : hosts_) {
      if (hosts_only && !isHostKey(key)) continue;
      // The HostEntry is copied into the snapshot, so the visitor runs with no lock and may call
      // the store.
      snapshot.emplace_back(std::string(key), slot.entry);
    }
  }
  for (const auto& [key, entry] : snapshot) {
    if (!visit(key, entry.Version(), entry.zblob())) return;
  }
}

void Store::forEachWithPrefix(std::string_view prefix, const Visitor& visit) {
  TraceScope trace;
  std::vector<std::pair<std::string, HostEntry>> snapshot;
  {
    ReaderLock lock(mu_);
    // Keys sharing a prefix are contiguous in the ordered set. lower_bound finds the first and the
    // loop stops at the first key without the prefix: for "rm/" it takes "rm/a" and "rm/b", then
    // stops at "rn".
    for (auto it = slashed_keys_.lower_bound(prefix);
         it != slashed_keys_.end() && it->starts_with(prefix); ++it) {
      // Assumes every slashed key has a slot in hosts_. eraseLocked removes a key from both places
      // together.
      snapshot.emplace_back(std::string(*it), hosts_.find(*it)->second.entry);
    }
  }
  for (const auto& [key, entry] : snapshot) {
    if (!visit(key, entry.Version(), entry.zblob())) return;
  }
}

}  // namespace hivrel
