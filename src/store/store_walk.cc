// The chunked walk: a whole-store walk (a version list, a session that sends everything) takes
// tens of milliseconds at a hundred thousand keys, mostly cache misses on scattered entries, so
// it takes the read lock once per chunk and lets writers in between.
#include <algorithm>

#include "base/log.h"
#include "store/store.h"

namespace hivrel {

bool Store::walkChunk(StoreWalk& walk, bool hosts_only, const Visitor& visit) {
  if (walk.done) return false;
  ReaderLock lock(mu_);
  if (walk.buckets != hosts_.bucket_count()) {
    // Rehashed since the last chunk (or the first chunk): bucket positions mean nothing any
    // more, so start over and skip what was visited.
    walk.visited.insert(walk.visited.end(), walk.this_layout.begin(), walk.this_layout.end());
    std::sort(walk.visited.begin(), walk.visited.end());
    walk.this_layout.clear();
    walk.buckets = hosts_.bucket_count();
    walk.next_bucket = 0;
  }
  const auto hash = hosts_.hash_function();
  size_t steps = 0;
  while (walk.next_bucket < walk.buckets && steps < kWalkChunk) {
    size_t bucket = walk.next_bucket++;
    ++steps;
    for (auto it = hosts_.begin(bucket); it != hosts_.end(bucket); ++it, ++steps) {
      std::string_view key = it->first;
      if (hosts_only && !isHostKey(key)) continue;
      size_t h = hash(key);
      if (std::binary_search(walk.visited.begin(), walk.visited.end(), h)) continue;
      walk.this_layout.push_back(h);
      if (!visit(key, it->second.entry.Version(), it->second.entry.zblob())) {
        walk.done = true;
        return false;
      }
    }
  }
  walk.done = walk.next_bucket >= walk.buckets;
  return !walk.done;
}

void Store::forEachChunked(bool hosts_only, const Visitor& visit) {
  TraceScope trace;
  StoreWalk walk;
  while (walkChunk(walk, hosts_only, visit)) {
  }
}

}  // namespace hivrel
