/*
 * Turns a hardware address into a node identity and keeps the one currently in use. The address
 * text is lower-cased and stripped of separators, refused when degenerate, and hashed with SHA-256
 * into "mac:" plus 16 hex characters. NodeIdentity keeps that text in an atomic shared pointer.
 * NoteLocalAddr cuts the port and zone from a connection's local end, asks the lookup for that
 * IP's interface address, and publishes a new identity only when that address is usable. Current
 * reads the identity, and both methods do nothing when the host-id setting is off.
 */
#include "store/nodeid.h"

#include "base/digest.h"
#include "base/ip_text.h"
#include "base/text.h"
#include "config/settings.h"

namespace hivrel {
namespace {

// Only lowercase digits count, so callers pass text that normalizeMAC has already lowered, and
// Valid rejects "ABCDEF".
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "host:port" or "[host]:port" without the port; a zone suffix is cut.
std::string hostOfAddr(std::string_view addr) {
  std::string_view host = addr;
  // "[fe80::1%eth0]:5584" gives "fe80::1%eth0" here and "fe80::1" after the zone cut below. A "["
  // with no "]" gives an empty host.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // With no "%", find returns npos and substr keeps the whole host.
  return std::string(host.substr(0, host.find('%')));
}

}  // namespace

std::string normalizeMAC(std::string_view mac) {
  std::string out;
  for (char c : ToLowerAscii(mac))
    if (c != ':' && c != '-' && c != '.') out.push_back(c);
  return out;
}

bool degenerateMAC(std::string_view n) {
  // Dotted or dashed spellings are normalised to 12 characters first. "00:1a:2b:3c:4d" gives 10
  // characters and is refused, and so is empty text.
  if (n.size() != 12) return true;
  for (char c : n)
    if (!isHex(c)) return true;
  if (n.find_first_not_of('0') == std::string_view::npos) return true;
  if (n.find_first_not_of('f') == std::string_view::npos) return true;
  // Bytes two to six all zero are refused: "020000000000" is degenerate, while "020000000001" is
  // usable.
  return n.substr(2).find_first_not_of('0') == std::string_view::npos;
}

bool usableMAC(std::string_view mac) { return !degenerateMAC(normalizeMAC(mac)); }

std::string Derive(std::string_view mac) {
  std::string n = normalizeMAC(mac);
  if (degenerateMAC(n)) return "";
  Sha256Digest d = Sha256(n);
  // Only 8 of the 32 digest bytes are kept. Hex doubles them to 16 characters, so the result is
  // the 20 characters that Valid demands.
  return "mac:" + HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

bool Valid(std::string_view id) {
  if (id.size() != 20 || !id.starts_with("mac:")) return false;
  for (char c : id.substr(4))
    if (!isHex(c)) return false;
  return true;
}

// current_ starts as an empty string, never null, so Current can dereference it before any note.
NodeIdentity::NodeIdentity(const Settings& settings, MacLookup local_mac)
    : settings_(settings),
      local_mac_(std::move(local_mac)),
      current_(std::make_shared<const std::string>()) {}

bool NodeIdentity::Disabled() const { return !settings_.env().host_id; }

void NodeIdentity::NoteLocalAddr(std::string_view local_addr) {
  if (Disabled() || !local_mac_) return;
  std::string ip = hostOfAddr(local_addr);
  if (!isIPLiteral(ip)) return;
  std::string mac = local_mac_(ip);
  // A failed or degenerate lookup keeps the previous identity instead of clearing it.
  if (!usableMAC(mac)) return;
  // A new immutable string is swapped in atomically. A reader that loaded the old pointer keeps it
  // alive until its copy is done.
  current_.store(std::make_shared<const std::string>(Derive(mac)));
}

std::string NodeIdentity::Current() const {
  if (Disabled()) return "";
  return *current_.load();
}

}  // namespace hivrel
