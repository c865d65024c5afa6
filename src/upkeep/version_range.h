// The fleet's oldest and newest build versions, read from the "Hivrel.Version" lines of the
// other hosts' reports, so a node left behind by an upgrade shows WARN or CRIT on its own
// version line. A host's report is decoded again only when its store entry changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "config/settings.h"
#include "report/codec.h"
#include "report/zblob.h"
#include "store/store.h"

namespace hivrel {

struct VersionRange {
  int64_t oldest = 0;
  int64_t newest = 0;
  bool found = false;
  bool operator==(const VersionRange&) const = default;
};

// The build version in the first "Hivrel.Version" line about `host`, or 0.
int64_t reportVersion(Codec& codec, const std::string& host, int64_t entry_version,
                      const Zblob& blob);

// The status of the own version against the range: 0 at or above the newest (or alone),
// 1 above the oldest, 2 at or below it.
uint8_t VersionStatusFor(int64_t own, const VersionRange& range);

class FleetVersionRange {
 public:
  FleetVersionRange(Store& store, Codec& codec, const Settings& settings)
      : store_(store), codec_(codec), settings_(settings) {}

  // Over every other host of the store.
  VersionRange Range() EXCLUDES(mu_);
  // The status of the node's own VersionNum.
  uint8_t VersionStatus() { return VersionStatusFor(settings_.VersionNum(), Range()); }
  // Drops the cache entries of hosts no longer in the store.
  void fvrPrune() EXCLUDES(mu_);

  size_t cachedForTest() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cache_.size();
  }

 private:
  struct fvrEntry {
    int64_t ver = 0;
    int64_t parsed = 0;
  };

  Store& store_;
  Codec& codec_;
  const Settings& settings_;
  Mutex mu_;
  std::unordered_map<std::string, fvrEntry> cache_ GUARDED_BY(mu_);
  int64_t calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace hivrel
