/*
 * Maps addresses to the last host name recorded for them and the time of recording. Record
 * overwrites under the writer lock. Lookups share a reader lock and return copies of the name.
 * Prune drops records by name or by age.
 */
#include "store/address_book.h"

namespace hivrel {

void AddressBook::Record(std::string_view address, std::string_view name, int64_t now_ns) {
  WriterLock lock(mu_);
  // A new address gets a fresh record and a known one is overwritten. Only the latest name and
  // time are kept.
  Record_& r = records_[std::string(address)];
  r.name.assign(name);
  r.recorded_ns = now_ns;
}

std::optional<std::string> AddressBook::NameFor(std::string_view address) const {
  ReaderLock lock(mu_);
  auto it = records_.find(std::string(address));
  if (it == records_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::string> AddressBook::NameForFresh(std::string_view address, int64_t max_age_ns,
                                                     int64_t now_ns) const {
  ReaderLock lock(mu_);
  auto it = records_.find(std::string(address));
  // A record exactly max_age_ns old is still returned. Only strictly older ones are refused.
  if (it == records_.end() || now_ns - it->second.recorded_ns > max_age_ns) return std::nullopt;
  return it->second.name;
}

void AddressBook::Prune(const std::function<bool(std::string_view)>& keep, int64_t now_ns) {
  // 86400 × 1e9 is 8.64e13 ns, which fits easily in int64.
  constexpr int64_t kMaxAgeNs = kAddressRecordMaxAgeSeconds * 1'000'000'000;
  WriterLock lock(mu_);
  // keep runs for every record while the writer lock is held.
  std::erase_if(records_, [&](const auto& kv) {
    return !keep(kv.second.name) || now_ns - kv.second.recorded_ns > kMaxAgeNs;
  });
}

size_t AddressBook::size() const {
  ReaderLock lock(mu_);
  return records_.size();
}

}  // namespace hivrel
