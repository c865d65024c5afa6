/*
 * Builds a map from each usable local IPv4 address to the hardware address of its interface, as
 * lowercase colon-separated hex. ValidIface decides which interface and address pairs count,
 * ipv4Bytes turns both the 4-byte form and the 16-byte IPv4-mapped form into the same four bytes,
 * and dottedQuad and macText format the map's key and value.
 */
#include "net/local_addresses.h"

#include <cstdio>

namespace hivrel {
namespace {

// The four IPv4 bytes of `address`, or null when it is not IPv4 in either form.
const uint8_t* ipv4Bytes(const std::vector<uint8_t>& address) {
  // A plain IPv4 address is already its own four bytes.
  if (address.size() == 4) return address.data();
  if (address.size() != 16) return nullptr;
  // The IPv4-mapped form is ten zero bytes, then 0xff 0xff, then the four IPv4 bytes; any other
  // 16-byte address is IPv6 and gets null.
  for (int i = 0; i < 10; ++i)
    if (address[i] != 0) return nullptr;
  if (address[10] != 0xff || address[11] != 0xff) return nullptr;
  return address.data() + 12;
}

}  // namespace

std::string dottedQuad(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Each byte is printed as two hex digits, so 0x0a becomes "0a", and the pieces are joined by ':'.
// An empty input gives "".
std::string macText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (uint8_t b : hw) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    if (!out.empty()) out.push_back(':');
    out.append(buf);
  }
  return out;
}

bool ValidIface(const NetInterface& interface, const std::vector<uint8_t>& address) {
  if (!interface.up || interface.hardware_addr.empty()) return false;
  const uint8_t* v4 = ipv4Bytes(address);
  if (v4 == nullptr) return false;
  bool loopback = v4[0] == 127;
  // The top four bits select 224 to 239, so 239 & 0xf0 = 224 is rejected while 240 & 0xf0 = 240 is
  // kept.
  bool multicast = (v4[0] & 0xf0) == 224;
  bool link_local = v4[0] == 169 && v4[1] == 254;
  return !loopback && !multicast && !link_local;
}

std::map<std::string, std::string> buildIPMacMap(const std::vector<NetInterface>& interfaces) {
  std::map<std::string, std::string> out;
  for (const NetInterface& iface : interfaces) {
    for (const std::vector<uint8_t>& address : iface.addresses) {
      if (!ValidIface(iface, address)) continue;
      // When two interfaces hold the same address, the later interface's hardware address replaces
      // the earlier one.
      out[dottedQuad(ipv4Bytes(address))] = macText(iface.hardware_addr);
    }
  }
  return out;
}

}  // namespace hivrel
