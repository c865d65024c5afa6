/*
 * Admits a key only once its last admitted time is an interval old, and prunes expired keys once
 * over the cap.
 */
#include "base/log_limit.h"

namespace hivrel {

bool LogLimit::Allow(const std::string& key, TimePoint now) {
  MutexLock lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < interval_) return false;
  last_[key] = now;
  if (last_.size() > kLogLimitPruneAbove) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second > interval_; });
  }
  return true;
}

}  // namespace hivrel
