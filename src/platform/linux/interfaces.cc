/*
 * Builds the host's network interface list from one getifaddrs snapshot, where the same interface
 * name appears once per address it has. Each entry is folded into the element of its name, so
 * every interface becomes one NetInterface, in the order it was first seen. Its up and loopback
 * flags are OR-ed over all its entries. IPv4 and IPv6 addresses are appended as raw 4- or 16-byte
 * network-order values, and a nonzero link-layer address becomes its hardware address.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/interfaces.h"

namespace hivrel {
namespace {

// Copies n bytes starting at p into a new vector; the caller must make n bytes readable there.
std::vector<uint8_t> bytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error(std::strerror(errno));
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;  // name -> position in out, keeping the OS order
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // try_emplace keeps the first position of a repeated name, so later entries update the
    // existing element; e.g. entries eth0, lo, eth0 give out = [eth0, lo].
    auto [it, inserted] = index.try_emplace(ifa->ifa_name, out.size());
    if (inserted) out.push_back(NetInterface{.name = ifa->ifa_name});
    // The reference is taken after any push_back, so growth of out cannot leave it dangling.
    NetInterface& iface = out[it->second];
    iface.up = iface.up || (ifa->ifa_flags & IFF_UP) != 0;
    iface.loopback = iface.loopback || (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* sa = ifa->ifa_addr;
    // Entries without an address still contribute their flags above.
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      iface.addresses.push_back(bytesOf(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4));
    } else if (sa->sa_family == AF_INET6) {
      iface.addresses.push_back(bytesOf(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16));
    } else if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      // sll_halen is clamped to the size of the sll_addr array, so a larger length cannot read
      // past it.
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      std::vector<uint8_t> hw = bytesOf(ll->sll_addr, n);
      // An all-zero address is dropped; a later nonzero one replaces an earlier one.
      if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) {
        iface.hardware_addr = std::move(hw);
      }
    }
  }
  // out holds copies of every byte it needs, so nothing refers to the list after it is freed.
  freeifaddrs(list);
  return out;
}

}  // namespace hivrel
