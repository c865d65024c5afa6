// Reverse look-ups of peer addresses. A burst of inbound sessions must not stall on names:
// answers are cached (failures too, for less time) and at most 16 look-ups run at once, a
// caller finding them all busy getting the address back at once.
#include <algorithm>

#include "base/ip_text.h"
#include "base/log.h"
#include "net/network.h"

namespace hivrel {
namespace {

std::string stripDots(const std::string& name) {
  size_t begin = name.find_first_not_of('.');
  if (begin == std::string::npos) return "";
  size_t end = name.find_last_not_of('.');
  return name.substr(begin, end - begin + 1);
}

int64_t lifetime(bool neg) { return neg ? kNegativeLifetime : kReverseLifetime; }

}  // namespace

void Network::sweepReverse(int64_t now) {
  MutexLock lock(reverse_mu_);
  std::erase_if(reverse_,
                [&](const auto& kv) { return now - kv.second.created > lifetime(kv.second.neg); });
}

std::string Network::LookupName(const std::string& ip) {
  TraceScope trace;
  int64_t now = nowSeconds();
  if (sweepDue(reverse_swept_, now)) sweepReverse(now);
  {
    MutexLock lock(reverse_mu_);
    if (auto it = reverse_.find(ip); it != reverse_.end()) {
      if (now - it->second.created <= lifetime(it->second.neg)) return it->second.name;
      reverse_.erase(it);
    }
  }

  if (!lookups_.try_acquire()) return ip;
  Result<std::vector<std::string>> names = resolver_.ReverseLookup(ip, kLookupNameTimeout);
  std::string name;
  if (names.has_value()) {
    for (const std::string& candidate : *names) {
      name = stripDots(candidate);
      if (!name.empty()) break;
    }
  }
  {
    MutexLock lock(reverse_mu_);
    reverse_[ip] = name.empty() ? RevEntry{ip, nowSeconds(), true, std::nullopt}
                                : RevEntry{name, nowSeconds(), false, std::nullopt};
  }
  lookups_.release();
  return name.empty() ? ip : name;
}

std::string Network::ConfirmedName(const std::string& ip) {
  TraceScope trace;
  std::string name = LookupName(ip);
  if (name == ip) return ip;
  {
    MutexLock lock(reverse_mu_);
    auto it = reverse_.find(ip);
    if (it != reverse_.end() && it->second.name == name && it->second.confirmed) {
      return *it->second.confirmed ? name : ip;
    }
  }
  // The same slots as reverse look-ups: a burst of strangers never queues on the resolver.
  if (!lookups_.try_acquire()) return ip;
  Result<std::vector<std::string>> addresses = resolver_.Resolve(name, kLookupNameTimeout);
  lookups_.release();
  bool confirmed =
      addresses.has_value() && std::any_of(addresses->begin(), addresses->end(),
                                           [&](const std::string& a) { return sameIP(a, ip); });
  {
    MutexLock lock(reverse_mu_);
    auto it = reverse_.find(ip);
    if (it != reverse_.end() && it->second.name == name) it->second.confirmed = confirmed;
  }
  return confirmed ? name : ip;
}

}  // namespace hivrel
