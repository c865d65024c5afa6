/*
 * Checks the address filter and the address-to-hardware map with in-memory interface records,
 * without reading the real ones. The cases sit on the edges of each rule: the IPv4-mapped prefix,
 * the ends of the multicast and link-local ranges, a down interface and one with no hardware
 * address.
 */
#include "net/local_addresses.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The zero bytes check that macText pads every byte to two digits.
const Bytes kMac0 = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Bytes kMac1 = {0x0a, 0xb0, 0x0c, 0xd0, 0x0e, 0xf0};

// Builds the IPv4-mapped form ::ffff:a.b.c.d.
Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(LocalAddressesTest, ValidIface) {
  NetInterface up{.name = "eth0", .up = true, .hardware_addr = kMac0};
  NetInterface down{.name = "eth1", .up = false, .hardware_addr = kMac0};
  NetInterface no_mac{.name = "tun0", .up = true};
  // Changing byte 10 from 0xff to 0xfe breaks the mapped prefix, so the address counts as IPv6.
  Bytes almost_mapped = mapped(10, 0, 0, 9);
  almost_mapped[10] = 0xfe;
  // fe80::1 is 16 bytes but not in mapped form, so it is rejected before any range check.
  Bytes link_local6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* what;
    // The cases refer to up, down and no_mac, which outlive the array.
    const NetInterface& iface;
    Bytes address;
    bool valid;
  } cases[] = {
      {"IPv4", up, {10, 0, 0, 9}, true},
      {"IPv4-mapped", up, mapped(10, 0, 0, 9), true},
      {"not quite mapped", up, almost_mapped, false},
      {"loopback", up, {127, 0, 0, 1}, false},
      {"loopback net", up, {127, 1, 2, 3}, false},
      {"mapped loopback", up, mapped(127, 0, 0, 1), false},
      {"multicast low", up, {224, 0, 0, 1}, false},
      {"multicast high", up, {239, 255, 255, 250}, false},
      {"above multicast", up, {240, 0, 0, 1}, true},
      {"link-local", up, {169, 254, 1, 1}, false},
      {"next to link-local", up, {169, 253, 1, 1}, true},
      {"interface down", down, {10, 0, 0, 9}, false},
      {"no hardware address", no_mac, {10, 0, 0, 9}, false},
      {"IPv6 link-local", up, link_local6, false},
      {"IPv6 global", up, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"short", up, {10, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidIface(c.iface, c.address), c.valid) << c.what;
}

// lo drops both addresses because it has no hardware address. eth0's fe80 address is IPv6, eth1 is
// down, and wlan0's mapped address is keyed by its dotted IPv4 text.
TEST(LocalAddressesTest, BuildIPMacMapKeepsValidIPv4Only) {
  std::vector<NetInterface> interfaces = {
      {.name = "lo",
       .up = true,
       .addresses = {{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {.name = "eth0",
       .up = true,
       .hardware_addr = kMac0,
       .addresses = {{10, 0, 0, 9},
                     {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
                     {10, 0, 0, 10}}},
      {.name = "eth1", .up = false, .hardware_addr = kMac1, .addresses = {{192, 168, 1, 5}}},
      {.name = "wlan0", .up = true, .hardware_addr = kMac1, .addresses = {mapped(172, 16, 0, 2)}},
  };
  std::map<std::string, std::string> want = {
      {"10.0.0.10", "00:1a:2b:3c:4d:5e"},
      {"10.0.0.9", "00:1a:2b:3c:4d:5e"},
      {"172.16.0.2", "0a:b0:0c:d0:0e:f0"},
  };
  EXPECT_EQ(buildIPMacMap(interfaces), want);
  // No interfaces give an empty map.
  EXPECT_TRUE(buildIPMacMap({}).empty());
}

}  // namespace
}  // namespace hivrel
