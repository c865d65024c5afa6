/*
 * Turns interface listings and byte counters into per-interface traffic. netIfaceMap lists
 * non-loopback interfaces with MAC and sorted IPv4 addresses. NetStatus keeps only counters of
 * listed interfaces and, under mu_, compares them with the previous sample to get deltas and
 * rates. It then stores them as the next baseline and attaches each interface's MAC and addresses.
 * FormatNetDelta and FormatNetRate render the same stats as totals plus per-interface items.
 */
#include "monitor/net_status.h"

#include <algorithm>
#include <utility>

#include "base/byte_text.h"
#include "net/local_addresses.h"

namespace hivrel {
namespace {

// "Total: <in><unit> in / <out><unit> out", then " | " and an item for every interface
// whose received or sent amount is not 0; the total sums those amounts.
std::string trafficText(const std::vector<NetStat>& stats, const std::string& unit,
                        std::pair<double, double> (*amounts)(const NetStat&)) {
  double rx_sum = 0, tx_sum = 0;
  std::string items;
  for (const NetStat& s : stats) {
    auto [rx, tx] = amounts(s);
    // Idle interfaces are left out of both the items and the totals.
    if (rx == 0 && tx == 0) continue;
    rx_sum += rx;
    tx_sum += tx;
    items +=
        " | " + s.Name + ": " + FormatBytes(rx) + unit + " in / " + FormatBytes(tx) + unit + " out";
  }
  return "Total: " + FormatBytes(rx_sum) + unit + " in / " + FormatBytes(tx_sum) + unit + " out" +
         items;
}

}  // namespace

std::optional<std::map<std::string, NetIface>> netIfaceMap(const InterfaceLister& list) {
  Result<std::vector<NetInterface>> interfaces = list();
  // On a listing failure the caller gets nullopt and keeps its previous baseline.
  if (!interfaces) return std::nullopt;
  std::map<std::string, NetIface> out;
  for (const NetInterface& in : *interfaces) {
    if (in.loopback) continue;
    NetIface iface{.Name = in.name, .MAC = macText(in.hardware_addr), .IPs = {}};
    for (const std::vector<uint8_t>& address : in.addresses) {
      // Only 4-byte addresses are kept, so IPv6 addresses are dropped.
      if (address.size() == 4) iface.IPs.push_back(dottedQuad(address.data()));
    }
    std::sort(iface.IPs.begin(), iface.IPs.end());
    out.insert_or_assign(in.name, std::move(iface));
  }
  return out;
}

std::vector<NetStat> ComputeNetStats(const std::map<std::string, NetCounters>& previous,
                                     const std::map<std::string, NetCounters>& current,
                                     double elapsed_seconds) {
  std::vector<NetStat> out;
  out.reserve(current.size());
  for (const auto& [name, now] : current) {
    NetStat s{.Name = name};
    // An interface missing from the previous sample keeps NetStat's default deltas.
    if (auto it = previous.find(name); it != previous.end()) {
      // A counter that went backwards (a reset, a wrap) counts nothing for this interval.
      if (now.Rx >= it->second.Rx) s.DeltaRx = now.Rx - it->second.Rx;
      if (now.Tx >= it->second.Tx) s.DeltaTx = now.Tx - it->second.Tx;
    }
    // Rates divide by the caller's interval: 5000 bytes over 2.0 s gives 2500 per second.
    s.RateRx = static_cast<double>(s.DeltaRx) / elapsed_seconds;
    s.RateTx = static_cast<double>(s.DeltaTx) / elapsed_seconds;
    out.push_back(std::move(s));
  }
  return out;
}

std::string InterfaceString(const std::string& name, const std::string& mac,
                            const std::vector<std::string>& ips) {
  std::string out = name;
  for (size_t i = 0; i < ips.size(); ++i) out += (i == 0 ? ":" : ",") + ips[i];
  if (!mac.empty()) out += " [" + mac + "]";
  return out;
}

std::string FormatNetDelta(const std::vector<NetStat>& stats) {
  return trafficText(
      stats, "", [](const NetStat& s) { return std::pair<double, double>(s.DeltaRx, s.DeltaTx); });
}

std::string FormatNetRate(const std::vector<NetStat>& stats) {
  return trafficText(stats, "/s", [](const NetStat& s) { return std::pair(s.RateRx, s.RateTx); });
}

std::vector<NetStat> InterfaceSampler::NetStatus() {
  std::optional<std::map<std::string, NetIface>> ifaces = netIfaceMap(interfaces_);
  Result<std::vector<NetIOCounters>> counters = metrics_.NetCounters();
  // If the counters fail, nothing is returned and the baseline stays as it was.
  if (!counters) return {};
  std::map<std::string, NetCounters> current;
  if (ifaces) {
    for (const NetIOCounters& c : *counters) {
      // Counters for interfaces not in the listing, such as loopback, are ignored.
      if (ifaces->contains(c.name)) current[c.name] = NetCounters{c.bytes_recv, c.bytes_sent};
    }
  }
  std::chrono::steady_clock::time_point now = clock_.Now();
  std::vector<NetStat> stats;
  {
    MutexLock lock(mu_);
    if (previous_) {
      double elapsed = std::chrono::duration<double>(now - previous_->taken).count();
      // Flooring the interval at 1 ms avoids dividing by zero when two samples share a timestamp.
      // The first call has no baseline and returns no stats.
      stats = ComputeNetStats(previous_->counters, current, std::max(elapsed, 0.001));
    }
    // A baseline is stored only when interfaces were listed, so a listing failure doesn't replace
    // it with an empty sample.
    if (ifaces) previous_ = Sample{std::move(current), now};
  }
  // Every interface with statistics came from the interface map.
  for (NetStat& s : stats) {
    auto it = ifaces->find(s.Name);
    if (it == ifaces->end()) continue;
    s.MAC = it->second.MAC;
    s.IPs = it->second.IPs;
  }
  return stats;
}

}  // namespace hivrel
