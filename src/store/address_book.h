// The address book: which host name was last seen at which address, and when. It is shared
// by the whole process and has its own lock, so lookups never wait for the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace hivrel {

inline constexpr int64_t kAddressRecordMaxAgeSeconds = 86400;

class AddressBook {
 public:
  void Record(std::string_view address, std::string_view name, int64_t now_ns);
  std::optional<std::string> NameFor(std::string_view address) const;
  // The name only when it was recorded at most `max_age_ns` before `now_ns`.
  std::optional<std::string> NameForFresh(std::string_view address, int64_t max_age_ns,
                                          int64_t now_ns) const;
  // Drops records whose name `keep` rejects and records older than a day.
  void Prune(const std::function<bool(std::string_view name)>& keep, int64_t now_ns);
  size_t size() const;

 private:
  struct Record_ {
    std::string name;
    int64_t recorded_ns;
  };
  mutable SharedMutex mu_;
  std::unordered_map<std::string, Record_> records_ GUARDED_BY(mu_);
};

}  // namespace hivrel
