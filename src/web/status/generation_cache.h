// Values built from one generation of the status cache, by key: a view's reply or rows are
// built once per generation however many requests ask for them.
//
// Thread safety: the mutex guards the entries only; a value is built outside it, so requests
// that miss at once may each build (they build the same value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "base/mutex.h"

namespace hivrel {

template <typename Value, typename Key = bool>
class GenerationCache {
 public:
  // At most `capacity` keys are kept; a full cache is emptied before the next value is kept.
  explicit GenerationCache(size_t capacity = std::numeric_limits<size_t>::max())
      : capacity_(capacity) {}
  GenerationCache(const GenerationCache&) = delete;
  GenerationCache& operator=(const GenerationCache&) = delete;

  // The value kept for `key` when it was built from `generation`; else `build()`, kept with
  // `generation` unless a newer generation was kept meanwhile. Keeping a value of a newer
  // generation drops every older one.
  template <typename Build>
  Value get(int64_t generation, const Key& key, Build build) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (generation == generation_) {
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
      }
    }
    Value value = build();
    MutexLock lock(mu_);
    if (generation < generation_) return value;
    if (generation > generation_ || entries_.size() >= capacity_) entries_.clear();
    generation_ = generation;
    entries_.insert_or_assign(key, value);
    return value;
  }
  template <typename Build>
  Value get(int64_t generation, Build build) EXCLUDES(mu_) {
    return get(generation, Key{}, std::move(build));
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  int64_t generation_ GUARDED_BY(mu_) = -1;
  std::map<Key, Value> entries_ GUARDED_BY(mu_);
};

}  // namespace hivrel
