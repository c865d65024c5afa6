// A limit on log lines that outside parties can cause: at most one line per key (a peer's
// address) per interval, so that a peer repeating itself cannot flood the log. The record of
// keys is pruned of expired ones once it holds more than a given number. Its own mutex, held
// only for one map operation; safe from many tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace hivrel {

class LogLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  LogLimit(std::chrono::seconds interval, size_t prune_above)
      : interval_(interval), prune_above_(prune_above) {}

  // True when a line for `key` may be written at `now`, which is then noted: false while the
  // key's last line is less than the interval old.
  bool Allow(const std::string& key, TimePoint now) EXCLUDES(mu_);

 private:
  const std::chrono::seconds interval_;
  const size_t prune_above_;
  Mutex mu_;
  std::unordered_map<std::string, TimePoint> last_ GUARDED_BY(mu_);
};

}  // namespace hivrel
