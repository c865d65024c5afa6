// Whether a text is an IP address, the one test every layer makes on names and keys.
#pragma once

#include <string_view>

namespace hivrel {

// True when `s` parses as an IPv4 or IPv6 address (no zone, no port).
bool isIPLiteral(std::string_view s);
// True for an IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool isLoopbackIP(std::string_view s);
// True when both texts are addresses and name the same one: an IPv4 address equals its
// IPv4-mapped IPv6 form, and a zone suffix ("%eth0") is left out.
bool sameIP(std::string_view a, std::string_view b);

}  // namespace hivrel
