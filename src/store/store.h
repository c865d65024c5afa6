// The host store: the node's whole database and the only shared fleet state. One map from key
// to the newest HostEntry, for host keys and for the control records that travel with them
// (removals, acknowledgements, dictionaries, executables), plus what identity folding, removals
// and minimal stubs need. Nothing is persisted.
//
// One reader/writer lock (mu_) guards every field; the clang build checks that (GUARDED_BY,
// and REQUIRES on every `*Locked` helper). It is never held while decoding a blob, calling
// into another module or logging, except for three short calls: `forEachUnderLock` runs its
// visitor under the read lock, the host-count callback runs under the write lock, and
// RandomHost draws from the random source (which has its own lock) under the read lock. The
// address book and the duplicate-identity log times have locks of their own, never taken
// while waiting for mu_ (lock order: mu_, then those).
//
// Keys are interned: each key text is stored once (intern_), and every map refers to it.
// Only texts the store keeps are interned. Blob bytes are shared with readers, never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "report/host_entry.h"
#include "store/address_book.h"
#include "store/key_grammar.h"
#include "store/rm_payload.h"

namespace hivrel {

inline constexpr std::chrono::seconds kReconcileNamesPeriod{60};

class Clock;
class Codec;
class Random;

// What the store needs from the rest of the node, besides its clock, codec and address book.
struct StoreOptions {
  // Called with the new number of host keys whenever it changes (the sync wait follows it).
  // Runs under the store's write lock: it must be quick and must not call the store.
  std::function<void(int64_t hosts)> host_count_changed;
  // This node's own name (a removal about it is never dropped by the sweep).
  std::function<std::string()> own_name;
  // Seconds a host must keep reporting after its removal before the removal is cancelled.
  int64_t rm_skew_seconds = 600;
  // The network's planned host count: raises the control-record cap above 1024 (to four times
  // it).
  int64_t planned_hosts = 0;
};

struct StoreStats {
  int64_t Keys = 0;
  int64_t Hosts = 0;
  int64_t Meta = 0;
  int64_t Bins = 0;
  int64_t BinBytes = 0;
  int64_t Stubs = 0;
  int64_t Blobs = 0;
  int64_t BlobBytes = 0;
  int64_t Removed = 0;
  int64_t Dialable = 0;
  int64_t MinimalHosts = 0;
};

// Where a chunked walk of the store stands (Store::walkChunk). It resumes at a bucket of the
// key map; when the map has been rehashed since the last chunk it starts over in the new
// layout and skips the keys it already visited, known by their hashes. A chunk ends after
// kWalkChunk steps, one per bucket and one per entry (about a thousand entries).
inline constexpr size_t kWalkChunk = 2048;
struct StoreWalk {
  size_t buckets = 0;  // the bucket count `next_bucket` refers to, 0 at the start
  size_t next_bucket = 0;
  std::vector<size_t> visited;      // hashes of keys visited in earlier layouts, sorted
  std::vector<size_t> this_layout;  // hashes of keys visited in the current layout
  bool done = false;
};

struct LoadedEntry {
  std::string key;  // the canonical key
  int64_t version = 0;
  Zblob zblob;
  bool found = false;
};

class Store {
 public:
  // Called with key, version and blob; returning false stops the walk.
  using Visitor = std::function<bool(std::string_view key, int64_t version, const Zblob& zblob)>;
  using ReverseLookup = std::function<std::string(const std::string& addr)>;

  // RandomHost draws from `random`.
  Store(Clock& clock, Random& random, Codec& codec, AddressBook& addresses, StoreOptions options);

  // --- Entries ---
  // Makes sure the key exists: an empty entry for a new admitted key, a fresh lastSeen else.
  void Add(std::string_view key);
  // The unconditional write (publishing executables): any version not from the future.
  void StoreAlways(std::string_view key, int64_t version, Zblob zblob);
  // The gossip write: only a strictly higher version than the stored one; true if stored.
  // `text`, when the caller has it, is the blob's decoded report text, so the store need not
  // decode it again.
  bool StoreIfNewer(std::string_view key, int64_t version, Zblob zblob,
                    std::optional<std::string_view> text = std::nullopt);
  // The local write: version now, or the stored version plus one; 0 when the key is refused.
  // `decoded`, when the caller has it, is the blob's report, so the store need not decode it.
  int64_t StoreMonotonic(std::string_view key, Zblob zblob, const Report* decoded = nullptr);
  // Synthetic hosts: no version test, never dialable; false for keys with "/".
  bool Seed(std::string_view key, int64_t version, Zblob zblob);
  LoadedEntry LoadCanonical(std::string_view key);
  // Deletes an entry outright; removals, name and identity records stay.
  void Remove(std::string_view key);

  // --- Reading ---
  int64_t NumHosts();
  int64_t NumDialable();
  // A uniformly chosen dialable key, or empty.
  std::string RandomHost();
  std::vector<std::string> DialableSnapshot();
  bool IsHost(std::string_view key);
  // Whether `key` names the seeder: its key in any form the store folds into it, or a name
  // with the seeder's host part (the full name it gives itself, before an address ties the
  // two). The seeder's key follows the folds.
  bool IsSeeder(std::string_view key);
  void SetSeederName(std::string_view key);
  // Visits entries under the read lock; the visitor must not call the store's writers.
  void forEachUnderLock(bool hosts_only, const Visitor& visit);
  // Visits a snapshot of the entries (keys and blob references) after the lock is released.
  void forEach(bool hosts_only, const Visitor& visit);
  // Visits, in key order and after the lock is released, a snapshot of the entries whose key
  // starts with `prefix`, one of the slashed prefixes ("ack/", "rm/", "dict/", "bin/"). Found
  // through the ordered index of slashed keys, so the hosts are not walked.
  void forEachWithPrefix(std::string_view prefix, const Visitor& visit);
  // Visits the next chunk of the walk (about kWalkChunk entries) under one short hold of the
  // read lock, so a writer never waits for a whole walk of a large store; false once the walk
  // is complete or the visitor stopped it. The store may change between chunks: a key added or
  // removed meanwhile may be missed, but no key is visited twice. The visitor runs under the
  // read lock: it copies what it keeps and must not call the store.
  bool walkChunk(StoreWalk& walk, bool hosts_only, const Visitor& visit);
  // walkChunk until the walk is complete.
  void forEachChunked(bool hosts_only, const Visitor& visit);
  StoreStats Stats();
  // (fresh, total): host keys, and those holding a blob seen within `window_seconds`.
  std::pair<int64_t, int64_t> DictCoverage(int64_t window_seconds);
  // The ID text of the newest dictionary entry holding a blob (ties: smallest ID).
  std::optional<std::string> NewestDict();
  bool VersionFromFuture(int64_t version);

  // --- Addresses and inbound admission ---
  std::string HostForIP(std::string_view ip);
  std::string HostForIPFresh(std::string_view ip, int64_t max_age_seconds);
  bool InboundAllowed(std::string_view addr, const ReverseLookup& lookup);
  bool aliasKnown(std::string_view addr);
  bool nameKnown(std::string_view addr, std::string_view name);

  // --- Identity folding ---
  // Records that `name` is reachable at `address` and folds an entry kept under the address.
  void Alias(std::string_view address, std::string_view name);
  std::string canonicalize(std::string_view key);
  std::string removalCanon(std::string_view key);
  std::string CanonicalSubject(std::string_view subject);
  void ReconcileShortNames();
  // Folds entries left behind by renamed hosts into the live key with the same node identity.
  void ReconcileNodeIDs();

  // --- Removals ---
  void RemoveRecord(std::string_view host, std::string_view by, std::string_view comment);
  void storeRm(std::string_view host, std::string_view by, int64_t at, std::string_view comment,
               bool deleted);
  void UnremoveRecord(std::string_view host);
  void NoteRm(std::string_view key, int64_t version, const Zblob& zblob);
  std::optional<int64_t> RemovedVersion(std::string_view key);
  std::set<std::string> RemovedSnapshot();
  // A report for `host` arrived at `when`: a removal older than the skew margin is cancelled.
  void ReportArrival(std::string_view host, int64_t when);
  void InitRemovals();

  // --- Minimal stubs ---
  void LearnMinimal(std::string_view key);
  bool IsMinimal(std::string_view key);
  std::set<std::string> MinimalSnapshot();
  bool hasLiveHost(std::string_view host);

  // --- Upkeep ---
  // Folds duplicate keys, caps dictionaries at four, drops control records of hosts that are
  // gone and turns hosts silent for longer than `max_age_seconds` into empty stubs.
  void ClearStaleBlobs(int64_t max_age_seconds);
  // The name reconciliation task: ReconcileShortNames, then ReconcileNodeIDs, every
  // kReconcileNamesPeriod until `stop`.
  void ReconcileNames(std::stop_token stop);

  // Empty when the store's invariants hold, else what is broken (for tests).
  std::string InvariantViolation();
  // How many texts are interned (for tests).
  size_t InternedTexts();

 private:
  struct Slot {
    HostEntry entry;
    int64_t last_seen = 0;    // Unix seconds of the last add, store or confirmation
    int32_t dial_index = -1;  // position in host_keys_, -1 when not dialable
    bool minimal = false;
    // Was minimal when the sweep emptied it: its next full report makes it dialable again.
    bool dial_on_report = false;
  };
  // A log line to write once the lock is released.
  struct Deferred {
    std::string_view what;
    std::string key;
  };
  using Logs = std::vector<Deferred>;

  std::string_view internLocked(std::string_view text) REQUIRES(mu_);
  Slot* findLocked(std::string_view key) REQUIRES_SHARED(mu_);
  Slot* addHostLocked(std::string_view key, Logs& logs) REQUIRES(mu_);
  // The key's slot with a fresh lastSeen, admitting the key when new; null when refused.
  Slot* touchLocked(std::string_view key, Logs& logs) REQUIRES(mu_);
  void makeDialableLocked(std::string_view key, Slot& slot) REQUIRES(mu_);
  void undialLocked(Slot& slot) REQUIRES(mu_);
  void setMinimalLocked(Slot& slot, bool on) REQUIRES(mu_);
  void eraseLocked(std::string_view key) REQUIRES(mu_);
  void hostCountChangedLocked(int64_t delta) REQUIRES(mu_);
  int64_t ctrlCap() const;
  // Whether the blob's report (`decoded` or `text`, else decoded here outside any lock)
  // declares `key` minimal.
  bool declaresMinimal(std::string_view key, const Zblob& zblob, const Report* decoded,
                       std::optional<std::string_view> text) EXCLUDES(mu_);
  enum class WriteRule { kAlways, kIfNewer, kMonotonic };
  // The version written, or empty when nothing was.
  std::optional<int64_t> write(std::string_view key, int64_t version, Zblob zblob, WriteRule rule,
                               const Report* decoded = nullptr,
                               std::optional<std::string_view> text = std::nullopt) EXCLUDES(mu_);

  std::string canonicalizeLocked(std::string_view key) REQUIRES_SHARED(mu_);
  std::string canonicalizeHostnameLocked(std::string_view name) REQUIRES_SHARED(mu_);
  std::string removalCanonLocked(std::string_view key) REQUIRES_SHARED(mu_);
  bool sharesAddressLocked(std::string_view a, std::string_view b) REQUIRES_SHARED(mu_);
  // Whether one of `hosts` (the hosts of a report's "Minimal" = 1 lines) is `key` itself.
  bool declaresSelfLocked(const std::vector<std::string>& hosts, std::string_view key)
      REQUIRES_SHARED(mu_);
  std::optional<std::string> selfNodeIDLocked(const Report& report, std::string_view key)
      REQUIRES_SHARED(mu_);
  void updateMinimalLocked(std::string_view key, bool declares_minimal) REQUIRES(mu_);
  void mergeIntoLocked(std::string_view from, std::string_view to) REQUIRES(mu_);
  void unifyAliasLocked(std::string_view name) REQUIRES(mu_);
  bool isDialableOrMinimalLocked(std::string_view key) REQUIRES_SHARED(mu_);
  // Whether the inbound gate knows `key`: dialable, minimal, or a stub waiting for its report.
  bool gateKnowsLocked(std::string_view key) REQUIRES_SHARED(mu_);
  bool hasLiveHostLocked(std::string_view host) REQUIRES_SHARED(mu_);
  void noteNodeIDDup(std::string_view identity, std::vector<std::string> keys) EXCLUDES(dup_mu_);
  void rebuildInternLocked() REQUIRES(mu_);
  static void writeLogs(const Logs& logs);

  Clock& clock_;
  Random& random_;
  Codec& codec_;
  AddressBook& addresses_;
  const StoreOptions options_;

  SharedMutex mu_;
  std::unordered_set<std::string> intern_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Slot> hosts_ GUARDED_BY(mu_);
  // Dialable keys; removal swaps the last one in.
  std::vector<std::string_view> host_keys_ GUARDED_BY(mu_);
  // Every key that is not a host key (control records and executables), ordered for the
  // by-prefix walk.
  std::set<std::string_view> slashed_keys_ GUARDED_BY(mu_);
  int64_t host_count_ GUARDED_BY(mu_) = 0;
  int64_t ctrl_count_ GUARDED_BY(mu_) = 0;
  int64_t minimal_count_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string_view, int64_t> removed_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::string_view> hostname_to_ip_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::string_view> short_to_key_ GUARDED_BY(mu_);
  std::string_view seeder_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::string_view> node_id_idx_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, int64_t> node_id_ver_ GUARDED_BY(mu_);

  Mutex dup_mu_ ACQUIRED_AFTER(mu_);
  std::unordered_map<std::string, int64_t> dup_logged_ GUARDED_BY(dup_mu_);
};

}  // namespace hivrel
