// Which interface addresses count as this machine's local addresses, as pure functions of the
// interface records the platform lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/interfaces.h"

namespace hivrel {

// True only when the interface is up and has a hardware address, and the address is IPv4
// (4 bytes, or 16 in the IPv4-mapped form) and neither loopback, multicast nor link-local.
bool ValidIface(const NetInterface& interface, const std::vector<uint8_t>& address);

// The texts of an address and a hardware address: "10.0.0.5" from 4 bytes, and
// "00:1a:2b:3c:4d:5e" in lowercase.
std::string dottedQuad(const uint8_t* b);
std::string macText(const std::vector<uint8_t>& hw);

// Local IPv4 address (dotted quad) -> hardware address of its interface ("00:1a:2b:3c:4d:5e"),
// for every address passing ValidIface.
std::map<std::string, std::string> buildIPMacMap(const std::vector<NetInterface>& interfaces);

}  // namespace hivrel
