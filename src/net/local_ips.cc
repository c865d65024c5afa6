// The local-address operations. Interfaces come and go (DHCP, VPNs), so every call lists
// them afresh.
#include "base/log.h"
#include "net/network.h"

namespace hivrel {

// Lists the interfaces on every call through the injected lister. If listing fails, it logs one
// line and returns an empty map, so LocalIPs, GetLocalIP and GetLocalMAC all see no local
// addresses.
std::map<std::string, std::string> Network::buildIPMacMap() {
  Result<std::vector<NetInterface>> interfaces = interfaces_();
  if (!interfaces.has_value()) {
    msgLine({"Can not get network interfaces:", interfaces.error()});
    return {};
  }
  return hivrel::buildIPMacMap(*interfaces);
}

std::vector<std::string> Network::LocalIPs() {
  TraceScope trace;
  std::vector<std::string> ips;
  for (const auto& [ip, mac] : buildIPMacMap()) ips.push_back(ip);  // a std::map: text order
  return ips;
}

// Every reverse lookup draws on one shared 5 s deadline, and each call is given whatever time is
// left. For example, if each lookup takes 3 s, the first gets 5000 ms and the second 2000 ms,
// after which no time remains and the loop ends. These lookups go to the resolver directly and
// bypass the LookupName cache.
std::string Network::GetLocalIP(const std::string& hostname) {
  TraceScope trace;
  std::vector<std::string> ips = LocalIPs();
  // With no local addresses, the resolver is never asked.
  if (ips.empty()) return "";
  auto deadline = clock_.Now() + kLocalIPLookupTimeout;
  for (const std::string& ip : ips) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
    if (left.count() <= 0) break;
    Result<std::vector<std::string>> names = resolver_.ReverseLookup(ip, left);
    // A failed lookup only skips that address.
    if (!names.has_value()) continue;
    for (const std::string& name : *names) {
      // When the name has no '.', find gives npos and substr keeps the whole name. The comparison
      // is case-sensitive, so "Web01" never matches "web01".
      if (name == hostname || name.substr(0, name.find('.')) == hostname) return ip;
    }
  }
  return ips.front();
}

std::string Network::GetLocalMAC(const std::string& ip) {
  TraceScope trace;
  std::map<std::string, std::string> macs = buildIPMacMap();
  auto it = macs.find(ip);
  return it == macs.end() ? "" : it->second;
}

// The function object captures `this`, so it must not be called after the Network is destroyed.
LocalMacLookup Network::MacLookup() {
  return [this](const std::string& ip) { return GetLocalMAC(ip); };
}

}  // namespace hivrel
