/*
 * Parses address texts with inet_pton. sameIP compares both texts as 16-byte IPv6 addresses, with
 * IPv4 mapped in, while the other two tests parse the text exactly as given.
 */
#include "base/ip_text.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

namespace hivrel {
namespace {

// The address as 16 bytes, IPv4 in its mapped form; empty for a text that is no address.
std::optional<in6_addr> asIPv6(std::string_view s) {
  // A zone suffix is cut off before parsing, so "fe80::1%eth0" compares as fe80::1.
  std::string text(s.substr(0, s.find('%')));
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  std::memset(&v6, 0, sizeof v6);
  v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
  std::memcpy(&v6.s6_addr[12], &v4, sizeof v4);
  return v6;
}

}  // namespace

bool isIPLiteral(std::string_view s) {
  std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isLoopbackIP(std::string_view s) {
  std::string ip(s);
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped loopback address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool sameIP(std::string_view a, std::string_view b) {
  std::optional<in6_addr> x = asIPv6(a), y = asIPv6(b);
  return x && y && std::memcmp(x->s6_addr, y->s6_addr, sizeof x->s6_addr) == 0;
}

}  // namespace hivrel
