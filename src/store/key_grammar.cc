/*
 * Checks keys against the store's grammar. Control keys are recognised by prefix and then checked
 * per prefix. A host part must be non-empty, within its length limit and free of "/". Binary keys
 * and future versions are checked separately, and shortName cuts a name at its first dot.
 */
#include "store/key_grammar.h"

namespace hivrel {
namespace {

bool validCtrlHost(std::string_view host, size_t max) {
  return !host.empty() && host.size() <= max && host.find('/') == std::string_view::npos;
}

}  // namespace

bool isControlPrefix(std::string_view key) {
  return key.starts_with(kAckPrefix) || key.starts_with(kRmPrefix) || key.starts_with(kDictPrefix);
}

bool validControlKey(std::string_view key) {
  if (key.starts_with(kRmPrefix))
    return validCtrlHost(key.substr(kRmPrefix.size()), maxCtrlHostLength);
  if (key.starts_with(kAckPrefix)) {
    std::string_view rest = key.substr(kAckPrefix.size());
    size_t slash = rest.find('/');
    // The first "/" after "ack/" separates host and test, so a test holding another "/" fails the
    // check below.
    if (slash == std::string_view::npos) return false;
    return validCtrlHost(rest.substr(0, slash), maxCtrlHostLength) &&
           validCtrlHost(rest.substr(slash + 1), maxAckTestLength);
  }
  if (key.starts_with(kDictPrefix)) {
    std::string_view hex = key.substr(kDictPrefix.size());
    // Exactly eight lowercase hex digits are accepted; uppercase is refused.
    if (hex.size() != 8) return false;
    for (char c : hex)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  }
  // Reached only for keys with none of the three control prefixes.
  return false;
}

bool ValidBinKey(std::string_view key) {
  if (!key.starts_with(kBinPrefix)) return false;
  std::string_view name = key.substr(kBinPrefix.size());
  if (name.empty() || name.size() > maxBinNameLength) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool VersionFromFuture(int64_t version, int64_t now) {
  // Versions of 0 or below never count as future. A version exactly 3600 s ahead does not count;
  // 3601 s ahead does.
  return version > 0 && version - now > maxFutureSkewSeconds;
}

// With no dot, find returns npos and the whole name is kept.
std::string_view shortName(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace hivrel
