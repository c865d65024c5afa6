// At most one log line per key (a peer's address) per interval, for lines a remote peer can
// provoke at will. Keys older than the interval are forgotten once more than 4,096 are held.
// Its own mutex, held only for a map update; safe from many tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace hivrel {

inline constexpr size_t kLogLimitPruneAbove = 4096;

class LogLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LogLimit(std::chrono::seconds interval) : interval_(interval) {}
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // True when a line about `key` may be written at `now`, which is then noted.
  bool Allow(const std::string& key, TimePoint now) EXCLUDES(mu_);

 private:
  const std::chrono::seconds interval_;
  Mutex mu_;
  std::unordered_map<std::string, TimePoint> last_ GUARDED_BY(mu_);
};

}  // namespace hivrel
