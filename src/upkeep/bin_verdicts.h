// Which executable entries ("bin/" keys) arriving from peers this node takes into its store.
// With the binary key, an entry is kept only when its binary signature holds for its version;
// a refusal is remembered per (key, version), so a refused build is neither checked nor asked
// for again, and a forged build labelled newer never hides a genuine older one. Without the
// key the node neither publishes nor installs builds, and takes none: it holds no "bin/" entry.
// At most kBinRefusalMemo refusals are remembered, the oldest forgotten first. One mutex guards
// the memo; it is never held while a signature is checked.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"

namespace hivrel {

inline constexpr size_t kBinRefusalMemo = 1024;

class BinVerdicts {
 public:
  explicit BinVerdicts(std::string bin_key) : bin_key_(std::move(bin_key)) {}

  // Whether the entry is worth asking for and reading: with the key, unless refused before.
  bool Wanted(std::string_view key, int64_t version) EXCLUDES(mu_);
  // Whether the decoded entry (executable bytes, then their signature) may be stored; a
  // refusal is remembered.
  bool Keep(std::string_view key, int64_t version, std::string_view content) EXCLUDES(mu_);

 private:
  using Verdict = std::pair<std::string, int64_t>;

  const std::string bin_key_;
  Mutex mu_;
  std::set<Verdict> refused_ GUARDED_BY(mu_);
  std::deque<Verdict> order_ GUARDED_BY(mu_);  // refused_, oldest first
};

}  // namespace hivrel
