/*
 * Finds the machine's short host name from gethostname, falling back to "unknown" when that call
 * fails, and decides whether a name is fit to use as an identity.
 */
#include "net/hostname.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ip_text.h"
#include "base/log.h"

namespace hivrel {
// Text before the first dot; a name without a dot is returned whole.
std::string ShortHostname(std::string_view name) {
  return std::string(name.substr(0, name.find('.')));
}

std::string Hostname() {
  TraceScope trace;
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back, so the zeroed buffer stays terminated even if the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    msgLine({"Can not get hostname:", std::strerror(errno)});
    return "unknown";
  }
  return ShortHostname(buf);
}

// Rejects empty names, "unknown" and IP literals, including ones with a "%" zone suffix. A name is
// accepted only if it holds an ASCII letter.
bool UsableIdentity(std::string_view name) {
  if (name.empty() || name == "unknown" || isIPLiteral(name)) return false;
  size_t zone = name.find('%');
  if (zone != std::string_view::npos && isIPLiteral(name.substr(0, zone))) return false;
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

}  // namespace hivrel
