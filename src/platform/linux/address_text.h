// Address texts for the Linux platform code: an IPv4 address as a dotted quad, an IPv6 one in
// its shortest form, an IPv4-mapped IPv6 address (what a dual-stack listener sees) as IPv4.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace hivrel {

// The address part of `sa` (AF_INET or AF_INET6) and its port; empty text for other families.
std::string SockaddrIPText(const sockaddr* sa);
uint16_t SockaddrPort(const sockaddr* sa);

// Parses an address text into `out`; false when `ip` is not an IPv4 or IPv6 address text.
bool ParseSockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out, socklen_t* len);

}  // namespace hivrel
