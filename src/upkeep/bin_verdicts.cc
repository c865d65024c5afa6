/*
 * Decides per (key, version) whether a peer's executable entry is fetched and stored: Wanted
 * consults the refusal memo, while Keep verifies the signature before taking the lock and records
 * each failure in both the set and the oldest-first queue.
 */
#include "upkeep/bin_verdicts.h"

#include "upkeep/binsign.h"

namespace hivrel {

bool BinVerdicts::Wanted(std::string_view key, int64_t version) {
  if (bin_key_.empty()) return false;
  MutexLock lock(mu_);
  return !refused_.contains(Verdict(key, version));
}

bool BinVerdicts::Keep(std::string_view key, int64_t version, std::string_view content) {
  if (bin_key_.empty()) return false;
  if (binsign::Verify(bin_key_, version, content)) return true;
  MutexLock lock(mu_);
  // A repeated refusal returns here, so order_ lists each refused pair once and always matches
  // refused_ in size.
  if (!refused_.emplace(key, version).second) return false;
  order_.emplace_back(key, version);
  if (order_.size() > kBinRefusalMemo) {
    refused_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

}  // namespace hivrel
