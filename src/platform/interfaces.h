// Network interfaces as plain records, so the rules that choose local addresses are pure
// functions tested with literal records. ListInterfaces reads them from the OS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace hivrel {

struct NetInterface {
  std::string name;
  bool up = false;
  // Empty when the interface has none; an all-zero address (loopback, tunnels) counts as none.
  std::vector<uint8_t> hardware_addr = {};
  // Raw network addresses: 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::vector<uint8_t>> addresses = {};
  bool loopback = false;
};

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The machine's interfaces with their flags, hardware and IP addresses.
Result<std::vector<NetInterface>> ListInterfaces();

// The hardware address ("00:1a:2b:3c:4d:5e") of the local interface holding IPv4 address `ip`,
// or empty. The node identity code takes this, served by Network::GetLocalMAC.
using LocalMacLookup = std::function<std::string(const std::string& ip)>;

}  // namespace hivrel
