// Identity folding: one machine known under its address, its short name, its full name or an
// old name ends up under one key.
#include <algorithm>
#include <map>

#include "base/ip_text.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "store/nodeid.h"
#include "store/store.h"

namespace hivrel {
namespace {

// In ReconcileNodeIDs a key is live when its version, read as Unix seconds, is positive and under
// 180 seconds old. With now = 1000, version 850 is live and version 800 is not.
constexpr int64_t kLiveVersionSeconds = 180;
constexpr int64_t kDupLogIntervalSeconds = 3600;
// Once 256 identities are tracked, dup_logged_ is cleared whole. This bounds its size, and a
// cleared identity can be logged again before its hour is up.
constexpr size_t kDupLogMaxIdentities = 256;

bool hasAsciiLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Keys that canonicalize treats as host names: an address or a control key is no name.
bool isNameKey(std::string_view key) {
  return key.find_first_of("/:") == std::string_view::npos && hasAsciiLetter(key);
}

// An absent key yields an empty view, and callers read empty as "unknown".
template <typename Map>
std::string_view lookup(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string_view() : it->second;
}

}  // namespace

// The two names match only when a's address is known and b maps to that same address. Two unknown
// addresses never match.
bool Store::sharesAddressLocked(std::string_view a, std::string_view b) {
  std::string_view ip_a = lookup(hostname_to_ip_, a);
  return !ip_a.empty() && ip_a == lookup(hostname_to_ip_, b);
}

std::string Store::canonicalizeHostnameLocked(std::string_view name) {
  if (name.find('.') == std::string_view::npos) {
    std::string_view full = lookup(short_to_key_, name);
    if (!full.empty() && hosts_.contains(full) && sharesAddressLocked(name, full)) {
      return std::string(full);
    }
    return std::string(name);
  }
  std::string_view short_name = shortName(name);
  // The recorded full name wins even when a separate short key also has an entry.
  if (lookup(short_to_key_, short_name) == name && sharesAddressLocked(short_name, name)) {
    return std::string(name);
  }
  if (hosts_.contains(short_name) && sharesAddressLocked(short_name, name)) {
    return std::string(short_name);
  }
  return std::string(name);
}

std::string Store::canonicalizeLocked(std::string_view key) {
  if (key.empty()) return canonicalizeHostnameLocked(key);
  if (isNameKey(key)) return canonicalizeHostnameLocked(key);
  // A bare address and an address with a %zone both resolve through the address book, using the
  // whole key. An address it doesn't know is returned unchanged.
  if (isIPLiteral(key)) {
    if (std::optional<std::string> name = addresses_.NameFor(key)) return *name;
  } else if (size_t zone = key.find('%');
             zone != std::string_view::npos && isIPLiteral(key.substr(0, zone))) {
    if (std::optional<std::string> name = addresses_.NameFor(key)) return *name;
  }
  return std::string(key);
}

// This works like canonicalizeHostnameLocked but ignores addresses. It reaches the full key from a
// short or a dotted key through the short name, so a removal record made under either name lands
// on one subject.
std::string Store::removalCanonLocked(std::string_view key) {
  if (key.empty() || !isHostKey(key) || key.starts_with('.')) return std::string(key);
  std::string_view short_name = shortName(key);
  std::string_view full = lookup(short_to_key_, short_name);
  if (!full.empty() && hosts_.contains(full) && sharesAddressLocked(short_name, full)) {
    return std::string(full);
  }
  if (key.find('.') != std::string_view::npos && hosts_.contains(short_name) &&
      sharesAddressLocked(short_name, key)) {
    return std::string(short_name);
  }
  return std::string(key);
}

bool Store::IsSeeder(std::string_view key) {
  ReaderLock lock(mu_);
  if (seeder_.empty()) return false;
  std::string canon = canonicalizeLocked(key);
  // An exact canonical match comes first. The short-name comparison below needs both sides to be
  // name keys, so an address or control key never matches that way.
  if (canon == seeder_) return true;
  // A node is the seeder when its short host name is the seeder name, so no other host of the
  // fleet has the seeder's host part; the seeder's reverse name (node01.lab for node01) may not
  // share an address with its configured name yet.
  return isNameKey(canon) && isNameKey(seeder_) && shortName(canon) == shortName(seeder_);
}

std::string Store::canonicalize(std::string_view key) {
  ReaderLock lock(mu_);
  return canonicalizeLocked(key);
}

std::string Store::removalCanon(std::string_view key) {
  ReaderLock lock(mu_);
  return removalCanonLocked(key);
}

// An empty subject returns "" without taking mu_.
std::string Store::CanonicalSubject(std::string_view subject) {
  if (subject.empty()) return "";
  return removalCanon(subject);
}

// Alias records the address-to-name pair in the address book and in hostname_to_ip_, and keeps
// short_to_key_ current for dotted names. It then moves any entry stored under the bare address
// onto the name, and lastly folds short and full keys through unifyAliasLocked.
void Store::Alias(std::string_view address, std::string_view name) {
  // A self-alias and a synthetic name both do nothing.
  if (address == name || isFakeKey(name)) return;
  // Names come from reverse lookups and peers; a slashed one would turn the address's entry
  // into a control key.
  if (!isHostKey(name)) {
    msgLine({"Refusing alias of", address, "to", Quote(name) + ": not a host name"});
    return;
  }
  WriterLock lock(mu_);
  // The texts are interned because the maps keep string_views, which must outlive the caller's
  // arguments.
  std::string_view addr = internLocked(address);
  std::string_view nm = internLocked(name);
  // Whole seconds are turned into nanoseconds (1000 s gives 1e12 ns), which is the unit the
  // address book takes, as the sweep's Prune call also shows.
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::seconds(clock_.UnixSeconds()))
                       .count();
  addresses_.Record(addr, nm, now_ns);
  hostname_to_ip_[nm] = addr;
  if (nm.find('.') != std::string_view::npos) {
    std::string_view short_name = internLocked(shortName(nm));
    std::string_view current = lookup(short_to_key_, short_name);
    // The short name moves to this full name only when unclaimed, already pointing here, or its
    // current full name sits at this same address. A different host's full name at another address
    // keeps it.
    if (current.empty() || current == nm || lookup(hostname_to_ip_, current) == addr) {
      short_to_key_[short_name] = nm;
    }
    if (lookup(hostname_to_ip_, short_name).empty()) hostname_to_ip_[short_name] = addr;
  }
  auto by_addr = hosts_.find(addr);
  if (by_addr != hosts_.end()) {
    // The slot is copied because eraseLocked(addr) below destroys the original.
    Slot moved = by_addr->second;
    Slot* target = findLocked(nm);
    bool name_existed = target != nullptr;
    if (target == nullptr) {
      // A new name takes over the address's entry and joins the dialable set. The host count stays
      // the same because one host key replaced another.
      target = &hosts_[nm];
      target->entry = moved.entry;
      makeDialableLocked(nm, *target);
    } else if (target->entry.Version() < moved.entry.Version()) {
      target->entry = moved.entry;
    }
    eraseLocked(addr);
    if (seeder_ == addr) seeder_ = nm;
    target = findLocked(nm);
    target->last_seen = clock_.UnixSeconds();
    // When the name already had an entry, two host keys became one, so the count drops by one.
    if (name_existed) hostCountChangedLocked(-1);
  }
  unifyAliasLocked(nm);
}

// Moves from's slot into to. The newer entry wins, last_seen takes the later of the two, and the
// seeder name follows the key. Example: web09 at v7 folded into web09.example.lan at v3 leaves v7
// under the full key, with web09's minimal flag.
void Store::mergeIntoLocked(std::string_view from, std::string_view to) {
  Slot* source = findLocked(from);
  if (source == nullptr) return;
  Slot moved = *source;
  to = internLocked(to);
  Slot* target = findLocked(to);
  bool to_existed = target != nullptr;
  // When to has no entry, operator[] default-constructs its slot.
  if (target == nullptr) target = &hosts_[to];
  // The minimal flag follows the last report stored for a key, so it tells whether the entry
  // that ends up under `to` declares its host minimal.
  bool declares_minimal = target->minimal;
  if (!to_existed || target->entry.Version() < moved.entry.Version()) {
    target->entry = moved.entry;
    declares_minimal = moved.minimal;
  }
  target->last_seen = std::max(target->last_seen, moved.last_seen);
  eraseLocked(from);  // also leaves the dialable set and minimal
  if (seeder_ == from) seeder_ = to;
  target = findLocked(to);
  if (!target->minimal) makeDialableLocked(to, *target);
  updateMinimalLocked(to, declares_minimal);
  // When both keys had entries, the host count falls by one. A new `to` just replaces `from`.
  if (to_existed) hostCountChangedLocked(-1);
}

// After an alias, a short key folds into its full key when both have entries and share an address.
// A dotted key folds into whatever canonicalizeHostnameLocked picks for it.
void Store::unifyAliasLocked(std::string_view name) {
  if (name.find('.') == std::string_view::npos) {
    std::string_view full = lookup(short_to_key_, name);
    if (!full.empty() && hosts_.contains(name) && hosts_.contains(full) &&
        sharesAddressLocked(name, full)) {
      mergeIntoLocked(name, full);
    }
    return;
  }
  std::string canon = canonicalizeHostnameLocked(name);
  if (canon != name && hosts_.contains(name) && hosts_.contains(canon)) {
    mergeIntoLocked(name, canon);
  }
}

// Pairs are collected first and merged afterwards, because mergeIntoLocked erases from hosts_ and
// would break the iteration. Each dotted host key takes in its short key when that key exists at
// the same address.
void Store::ReconcileShortNames() {
  WriterLock lock(mu_);
  std::vector<std::pair<std::string_view, std::string_view>> merges;
  for (const auto& [key, slot] : hosts_) {
    if (!isHostKey(key) || key.find('.') == std::string_view::npos) continue;
    std::string_view short_name = shortName(key);
    if (hosts_.contains(short_name) && sharesAddressLocked(short_name, key)) {
      merges.emplace_back(internLocked(short_name), key);
    }
  }
  for (const auto& [from, to] : merges) mergeIntoLocked(from, to);
}

// There are three phases. The first collects, under the reader lock, only host entries whose
// version differs from node_id_ver_. The second decodes them with no lock held. The third, under
// the writer lock, updates the identity index, drops index records of vanished keys, and groups
// keys by identity to fold or report them. Logging runs after the lock is released.
void Store::ReconcileNodeIDs() {
  int64_t now = clock_.UnixSeconds();
  struct Collected {
    std::string key;
    int64_t version;
    Zblob zblob;
  };
  std::vector<Collected> collected;
  {
    ReaderLock lock(mu_);
    for (const auto& [key, slot] : hosts_) {
      if (!isHostKey(key) || isFakeKey(key) || slot.entry.zblob().empty()) continue;
      auto seen = node_id_ver_.find(key);
      // An unchanged version was already decoded, so each entry is parsed once per version.
      if (seen != node_id_ver_.end() && seen->second == slot.entry.Version()) continue;
      collected.push_back({std::string(key), slot.entry.Version(), slot.entry.zblob()});
    }
  }
  std::vector<Report> reports;
  reports.reserve(collected.size());
  for (const Collected& c : collected)
    reports.push_back(HostEntry(c.version, c.zblob).Report(codec_));

  std::vector<std::pair<std::string, std::vector<std::string>>> duplicates;
  {
    WriterLock lock(mu_);
    for (size_t i = 0; i < collected.size(); ++i) {
      std::string_view key = internLocked(collected[i].key);
      node_id_ver_[key] = collected[i].version;
      if (std::optional<std::string> id = selfNodeIDLocked(reports[i], key)) {
        node_id_idx_[key] = internLocked(*id);
      } else {
        node_id_idx_.erase(key);
      }
    }
    // Index records whose key no longer has a slot are dropped.
    std::erase_if(node_id_idx_, [this](const auto& kv) {
      mu_.AssertHeld();
      return !hosts_.contains(kv.first);
    });
    std::erase_if(node_id_ver_, [this](const auto& kv) {
      mu_.AssertHeld();
      return !hosts_.contains(kv.first);
    });

    std::map<std::string_view, std::vector<std::string_view>> groups;
    for (const auto& [key, id] : node_id_idx_) {
      const Slot* slot = findLocked(key);
      if (slot == nullptr || slot->entry.zblob().empty()) continue;
      // Removed hosts take no part in grouping.
      if (removed_.contains(removalCanonLocked(key))) continue;
      groups[id].push_back(key);
    }
    for (auto& [id, keys] : groups) {
      if (keys.size() < 2) continue;
      std::vector<std::string_view> live;
      for (std::string_view key : keys) {
        int64_t v = findLocked(key)->entry.Version();
        if (v > 0 && now - v < kLiveVersionSeconds) live.push_back(key);
      }
      // With exactly one live key, the others fold into it. Example: oldname at now-4000 and
      // newname at now-10 give newname as the only live key, so oldname merges into it.
      if (live.size() == 1) {
        std::string_view winner = live[0];
        int64_t live_version = findLocked(winner)->entry.Version();
        for (std::string_view other : keys) {
          if (other == winner) continue;
          const Slot* slot = findLocked(other);
          // A key whose entry is newer than the winner's is left alone.
          if (slot == nullptr || slot->entry.Version() > live_version) continue;
          mergeIntoLocked(other, winner);
          node_id_idx_.erase(other);
          node_id_ver_.erase(other);
        }
        node_id_ver_[winner] = findLocked(winner)->entry.Version();
      } else if (live.size() >= 2) {
        duplicates.emplace_back(std::string(id),
                                std::vector<std::string>(live.begin(), live.end()));
      }
    }
  }
  for (auto& [id, keys] : duplicates) noteNodeIDDup(id, std::move(keys));
}

// This limits logging to once per hour per identity, under its own dup_mu_ rather than mu_.
void Store::noteNodeIDDup(std::string_view identity, std::vector<std::string> keys) {
  int64_t now = clock_.UnixSeconds();
  {
    MutexLock lock(dup_mu_);
    if (dup_logged_.size() >= kDupLogMaxIdentities) dup_logged_.clear();
    auto it = dup_logged_.find(std::string(identity));
    if (it != dup_logged_.end() && now - it->second < kDupLogIntervalSeconds) return;
    dup_logged_[std::string(identity)] = now;
  }
  // The keys are sorted so the line reads the same whatever order the map gave, such as "clone-a,
  // clone-b".
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const std::string& k : keys) joined += (joined.empty() ? "" : ", ") + k;
  msgLine({"duplicate NodeID ", identity, " live on ", joined, " (cloned image?)"});
}

// The first valid NodeID line counts when its Host is empty or canonicalizes to key. Lines about
// another host are skipped, so a report relaying someone else's identity declares none.
std::optional<std::string> Store::selfNodeIDLocked(const Report& report, std::string_view key) {
  for (const Line& line : report.page()) {
    if (line.Test != "Hivrel.NodeID" || !Valid(line.Value)) continue;
    if (line.Host.empty() || canonicalizeLocked(line.Host) == key) return line.Value;
  }
  return std::nullopt;
}

}  // namespace hivrel
