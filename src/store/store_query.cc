// Read-only views of the store: health counters, dictionary coverage, inbound admission and
// the invariant check used by tests.
#include <unordered_set>

#include "base/ip_text.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {

// One pass under the reader lock puts each key into one bucket: bin keys by prefix whatever their
// length, then empty entries as stubs, the rest as blobs. Hosts, Meta and MinimalHosts are the
// counters the writers keep, not recounted here.
StoreStats Store::Stats() {
  ReaderLock lock(mu_);
  StoreStats s;
  s.Keys = static_cast<int64_t>(hosts_.size());
  s.Hosts = host_count_;
  s.Meta = ctrl_count_;
  for (const auto& [key, slot] : hosts_) {
    int64_t bytes = static_cast<int64_t>(slot.entry.Length());
    if (key.starts_with(kBinPrefix)) {
      ++s.Bins;
      s.BinBytes += bytes;
    } else if (bytes == 0) {
      ++s.Stubs;
    } else {
      ++s.Blobs;
      s.BlobBytes += bytes;
    }
  }
  s.Removed = static_cast<int64_t>(removed_.size());
  s.Dialable = static_cast<int64_t>(host_keys_.size());
  s.MinimalHosts = minimal_count_;
  return s;
}

// Only host keys count toward the total. A host is fresh when it holds a blob and was last seen at
// or after the cutoff, so with a 600-second window an entry seen now drops out 601 seconds later,
// and a stub never counts.
std::pair<int64_t, int64_t> Store::DictCoverage(int64_t window_seconds) {
  int64_t cutoff = clock_.UnixSeconds() - window_seconds;
  ReaderLock lock(mu_);
  int64_t fresh = 0, total = 0;
  for (const auto& [key, slot] : hosts_) {
    if (!isHostKey(key)) continue;
    ++total;
    if (!slot.entry.zblob().empty() && slot.last_seen >= cutoff) ++fresh;
  }
  return {fresh, total};
}

// The highest version among dict keys with a blob wins, and a tie goes to the smaller id: 0000000b
// and 0000000a both at 7 give 0000000a. Returns nullopt when no dict key has a blob.
std::optional<std::string> Store::NewestDict() {
  ReaderLock lock(mu_);
  std::optional<std::string> best;
  int64_t best_version = 0;
  for (const auto& [key, slot] : hosts_) {
    if (!key.starts_with(kDictPrefix) || slot.entry.zblob().empty()) continue;
    std::string_view id = key.substr(kDictPrefix.size());
    int64_t v = slot.entry.Version();
    if (!best || v > best_version || (v == best_version && id < *best)) {
      best = std::string(id);
      best_version = v;
    }
  }
  return best;
}

std::string Store::HostForIP(std::string_view ip) { return addresses_.NameFor(ip).value_or(""); }

std::string Store::HostForIPFresh(std::string_view ip, int64_t max_age_seconds) {
  constexpr int64_t kNs = 1'000'000'000;
  return addresses_.NameForFresh(ip, max_age_seconds * kNs, clock_.UnixSeconds() * kNs)
      .value_or("");
}

// Refuses an empty address, strips a zone suffix and admits loopback. Then it admits by recorded
// alias, and only after that asks the reverse lookup, if one was given.
bool Store::InboundAllowed(std::string_view addr, const ReverseLookup& lookup) {
  if (addr.empty()) return false;
  if (size_t zone = addr.find('%'); zone != std::string_view::npos) {
    if (zone == 0) return false;
    addr = addr.substr(0, zone);
  }
  if (isLoopbackIP(addr)) return true;
  if (aliasKnown(addr)) return true;
  if (!lookup) return false;
  return nameKnown(addr, lookup(std::string(addr)));
}

// Known means dialable plus minimal hosts, less the seeder if it is one of them. Below two, every
// address is admitted, so a node that knows only its seeder accepts anyone.
bool Store::aliasKnown(std::string_view addr) {
  std::string name = HostForIP(addr);
  ReaderLock lock(mu_);
  int64_t known = static_cast<int64_t>(host_keys_.size()) + minimal_count_;
  if (!seeder_.empty() && isDialableOrMinimalLocked(seeder_)) --known;
  if (known < 2) return true;  // a node that knows almost nobody must stay reachable
  return !name.empty() && gateKnowsLocked(name);
}

// Tries the name recorded for the address, then the looked-up name, then the shortName form of a
// dotted name. That last step is how web02.example.lan passes when web02 is known.
bool Store::nameKnown(std::string_view addr, std::string_view name) {
  std::string recorded = HostForIP(addr);
  ReaderLock lock(mu_);
  if (!recorded.empty() && gateKnowsLocked(recorded)) return true;
  if (!name.empty() && gateKnowsLocked(name)) return true;
  return name.find('.') != std::string_view::npos && gateKnowsLocked(shortName(name));
}

// Returns the empty string when the counters, dial list, intern table and slashed-key index agree
// with hosts_, else the first mismatch found.
std::string Store::InvariantViolation() {
  ReaderLock lock(mu_);
  int64_t hosts = 0, ctrl = 0, minimal = 0;
  for (const auto& [key, slot] : hosts_) {
    if (!intern_.contains(std::string(key))) return "key not interned: " + std::string(key);
    (isHostKey(key) ? hosts : ctrl) += 1;
    if (slot.minimal) ++minimal;
    if (slot.dial_index >= 0) {
      if (static_cast<size_t>(slot.dial_index) >= host_keys_.size() ||
          host_keys_[slot.dial_index] != key) {
        return "dial index out of step for " + std::string(key);
      }
      if (slot.minimal || isFakeKey(key))
        return "minimal or synthetic key dialable: " + std::string(key);
    }
    if (slot.minimal && !seeder_.empty() && key == seeder_) return "seeder kept minimal";
    if (slot.dial_on_report && (slot.minimal || slot.dial_index >= 0))
      return "waiting for a report while minimal or dialable: " + std::string(key);
  }
  for (std::string_view key : host_keys_) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return "dialable key without entry: " + std::string(key);
  }
  // The set catches a key listed twice, which the per-slot index check cannot see.
  if (std::unordered_set<std::string_view>(host_keys_.begin(), host_keys_.end()).size() !=
      host_keys_.size()) {
    return "dialable key listed twice";
  }
  if (hosts != host_count_) {
    return "host count " + std::to_string(host_count_) + " != " + std::to_string(hosts);
  }
  if (ctrl != ctrl_count_) {
    return "control count " + std::to_string(ctrl_count_) + " != " + std::to_string(ctrl);
  }
  if (minimal != minimal_count_) return "minimal count out of step";
  if (slashed_keys_.size() != static_cast<size_t>(ctrl)) return "slashed key index out of step";
  for (std::string_view key : slashed_keys_) {
    auto it = hosts_.find(key);
    // Pointer equality requires each indexed view to point at the key text held by hosts_, not at
    // an equal copy.
    if (it == hosts_.end() || it->first.data() != key.data())
      return "indexed slashed key without entry: " + std::string(key);
  }
  return "";
}

size_t Store::InternedTexts() {
  ReaderLock lock(mu_);
  return intern_.size();
}

}  // namespace hivrel
