// The store's periodic work. The stale sweep, run every ten minutes by the sync scheduler: folds
// duplicate keys, caps dictionaries, drops control records about hosts that are gone, turns
// long-silent hosts into empty stubs and trims the name records. The name reconciliation, a task
// of its own every minute.
#include <algorithm>

#include "base/log.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {
namespace {

constexpr size_t kMaxDictEntries = 4;
constexpr int kMergePasses = 2;

}  // namespace

void Store::ReconcileNames(std::stop_token stop) {
  TraceScope trace;
  do {
    ReconcileShortNames();
    ReconcileNodeIDs();
  } while (clock_.SleepFor(kReconcileNamesPeriod, stop));
}

void Store::ClearStaleBlobs(int64_t max_age_seconds) {
  TraceScope trace;
  int64_t now = clock_.UnixSeconds();
  int64_t cutoff = now - max_age_seconds;
  std::unordered_set<std::string> keys;
  {
    WriterLock lock(mu_);
    // 1. Fold keys whose canonical form has an entry of its own.
    for (int pass = 0; pass < kMergePasses; ++pass) {
      std::vector<std::pair<std::string_view, std::string>> merges;
      for (const auto& [key, slot] : hosts_) {
        if (!isHostKey(key)) continue;
        std::string canon = canonicalizeLocked(key);
        if (canon != key && hosts_.contains(canon)) merges.emplace_back(key, std::move(canon));
      }
      for (const auto& [from, to] : merges) mergeIntoLocked(from, to);
    }

    // 2. Keep the four newest dictionaries.
    std::vector<std::pair<int64_t, std::string_view>> dicts;
    for (const auto& [key, slot] : hosts_)
      if (key.starts_with(kDictPrefix)) dicts.emplace_back(slot.entry.Version(), key);
    std::sort(dicts.begin(), dicts.end());
    for (size_t i = 0; dicts.size() - i > kMaxDictEntries; ++i) {
      eraseLocked(dicts[i].second);
      --ctrl_count_;
    }

    // 3. Synthetic hosts go at every run; other keys only once silent past the cutoff.
    std::vector<std::string_view> walk;
    walk.reserve(hosts_.size());
    for (const auto& [key, slot] : hosts_) walk.push_back(key);
    for (std::string_view key : walk) {
      Slot* slot = findLocked(key);
      if (slot == nullptr) continue;
      if (isFakeKey(key) && slot->dial_index < 0) {
        removed_.erase(key);
        eraseLocked(key);
        if (host_count_ > 0) hostCountChangedLocked(-1);
        continue;
      }
      if (slot->last_seen >= cutoff) continue;
      if (key.starts_with(kRmPrefix)) {
        std::string_view host = key.substr(kRmPrefix.size());
        if (!hasLiveHostLocked(host)) {
          removed_.erase(removalCanonLocked(host));
          eraseLocked(key);
          --ctrl_count_;
        }
      } else if (key.starts_with(kAckPrefix)) {
        std::string_view rest = key.substr(kAckPrefix.size());
        if (!hasLiveHostLocked(rest.substr(0, rest.find('/')))) {
          eraseLocked(key);
          --ctrl_count_;
        }
      } else if (key.starts_with(kDictPrefix)) {
        // Capped in step 2.
      } else if (isHostKey(key)) {
        slot->entry = HostEntry();
        // A minimal host is not dialable; once emptied it no longer counts as minimal either,
        // so it is marked to be dialled again (and let in) when it reports anew.
        if (slot->minimal) slot->dial_on_report = true;
        setMinimalLocked(*slot, false);
      } else {
        eraseLocked(key);
        if (ctrl_count_ > 0) --ctrl_count_;
      }
    }
    // 4.
    for (const auto& [key, slot] : hosts_) keys.emplace(key);
  }

  // 5. The address book has its own lock; it is pruned without the store's.
  constexpr int64_t kNs = 1'000'000'000;
  addresses_.Prune([&keys](std::string_view name) { return keys.contains(std::string(name)); },
                   now * kNs);

  // 6.
  WriterLock lock(mu_);
  auto gone = [&](std::string_view name) {
    mu_.AssertHeld();
    return !keys.contains(std::string(name)) && !hosts_.contains(name);
  };
  std::erase_if(hostname_to_ip_, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(short_to_key_, [&](const auto& kv) { return gone(kv.second); });
  rebuildInternLocked();
}

// Re-points every map at a fresh pool holding only the texts still in use.
void Store::rebuildInternLocked() {
  std::unordered_set<std::string> pool;
  auto keep = [&pool](std::string_view s) -> std::string_view {
    auto it = pool.find(std::string(s));
    if (it == pool.end()) it = pool.emplace(s).first;
    return *it;
  };
  std::unordered_map<std::string_view, Slot> hosts;
  hosts.reserve(hosts_.size());
  for (auto& [key, slot] : hosts_) hosts.emplace(keep(key), std::move(slot));
  for (std::string_view& key : host_keys_) key = keep(key);
  std::set<std::string_view> slashed;
  for (std::string_view key : slashed_keys_) slashed.insert(keep(key));
  slashed_keys_.swap(slashed);
  auto rekey = [&keep](auto& map, bool values_too) {
    std::remove_reference_t<decltype(map)> fresh;
    fresh.reserve(map.size());
    for (auto& [k, v] : map) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string_view>) {
        fresh.emplace(keep(k), values_too ? keep(v) : v);
      } else {
        fresh.emplace(keep(k), v);
      }
    }
    map.swap(fresh);
  };
  rekey(removed_, false);
  rekey(hostname_to_ip_, true);
  rekey(short_to_key_, true);
  rekey(node_id_idx_, true);
  rekey(node_id_ver_, false);
  if (!seeder_.empty()) seeder_ = keep(seeder_);
  hosts_.swap(hosts);
  intern_.swap(pool);
}

}  // namespace hivrel
