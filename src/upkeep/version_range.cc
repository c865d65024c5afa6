/*
 * Finds the oldest and newest positive build versions reported by the other hosts in the store.
 * Each host's parsed version is cached against its entry version. The cache is trimmed to present
 * hosts every hundredth call to `Range`, or sooner once it outgrows the host count by
 * `kPruneSlack`.
 */
#include "upkeep/version_range.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "report/host_entry.h"

namespace hivrel {
namespace {

constexpr int64_t kPruneEvery = 100;
constexpr size_t kPruneSlack = 1024;

}  // namespace

// Returns on the first line about `host`: a value that does not parse, or is not positive, gives 0
// even if a later line holds a good one.
int64_t reportVersion(Codec& codec, const std::string& host, int64_t entry_version,
                      const Zblob& blob) {
  Report report = HostEntry(entry_version, blob).Report(codec);
  for (const Line& line : report.page()) {
    // Lines a script or an upload wrote about another host never speak for this one.
    if (line.Test != "Hivrel.Version" || line.Host != host) continue;
    std::optional<int64_t> v = ParseInt64(line.Value);
    return v && *v > 0 ? *v : 0;
  }
  return 0;
}

// Example with a range of 90–100: own 100 gives 0, 95 gives 1, and 90 or 80 gives 2.
uint8_t VersionStatusFor(int64_t own, const VersionRange& range) {
  if (!range.found || own >= range.newest) return 0;
  return own > range.oldest ? 1 : 2;
}

VersionRange FleetVersionRange::Range() {
  std::string self = settings_.MyID();
  struct Seen {
    std::string host;
    int64_t version;
    Zblob blob;
  };
  std::vector<Seen> hosts;
  // The entries are copied out so that reports are decoded after the store walk, not during it.
  // Empty blobs and the node's own entry are skipped.
  store_.forEach(true, [&](std::string_view key, int64_t version, const Zblob& blob) {
    if (key != self && blob.size() > 0) hosts.push_back({std::string(key), version, blob});
    return true;
  });

  VersionRange range;
  for (const Seen& h : hosts) {
    std::optional<int64_t> parsed;
    {
      MutexLock lock(mu_);
      auto it = cache_.find(h.host);
      // A cached value is used only while the store still holds the same entry version; a newer
      // entry is decoded again.
      if (it != cache_.end() && it->second.ver == h.version) parsed = it->second.parsed;
    }
    if (!parsed) {
      // Decoded outside the lock: a report can be large.
      parsed = reportVersion(codec_, h.host, h.version, h.blob);
      MutexLock lock(mu_);
      cache_[h.host] = fvrEntry{h.version, *parsed};
    }
    // Hosts without a usable version are cached as 0 but never widen the range.
    if (*parsed <= 0) continue;
    range.oldest = range.found ? std::min(range.oldest, *parsed) : *parsed;
    range.newest = range.found ? std::max(range.newest, *parsed) : *parsed;
    range.found = true;
  }

  bool prune;
  {
    MutexLock lock(mu_);
    ++calls_;
    // For example, with 10 hosts the cache is pruned on every hundredth call, or as soon as it
    // holds more than 1034 entries.
    prune = calls_ % kPruneEvery == 0 ||
            cache_.size() > static_cast<size_t>(store_.NumHosts()) + kPruneSlack;
  }
  if (prune) fvrPrune();
  return range;
}

void FleetVersionRange::fvrPrune() {
  std::unordered_set<std::string> present;
  store_.forEachUnderLock(true, [&](std::string_view key, int64_t, const Zblob&) {
    present.emplace(key);
    return true;
  });
  MutexLock lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return !present.contains(kv.first); });
}

}  // namespace hivrel
