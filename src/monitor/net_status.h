// Interface statistics of the own report: the host's interfaces with their addresses, and the
// traffic each carried since the previous sample, as the texts of the "Interfaces", "Network"
// and "NetRate" lines. The pure parts (differences, texts) are free functions;
// InterfaceSampler owns the previous sample behind its own mutex, held only to swap samples,
// never across a reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/clock.h"
#include "platform/host_metrics.h"
#include "platform/interfaces.h"

namespace hivrel {

struct NetIface {
  std::string Name;
  std::string MAC = {};               // "aa:bb:cc:dd:ee:ff", empty when none
  std::vector<std::string> IPs = {};  // IPv4 dotted quads, in byte order
};

struct NetCounters {
  uint64_t Rx = 0;
  uint64_t Tx = 0;
};

struct NetStat {
  std::string Name;
  std::string MAC = {};
  std::vector<std::string> IPs = {};
  uint64_t DeltaRx = 0;
  uint64_t DeltaTx = 0;
  double RateRx = 0;  // bytes per second
  double RateTx = 0;
};

// Every interface that is not loopback, by name; empty when the list cannot be had.
std::optional<std::map<std::string, NetIface>> netIfaceMap(const InterfaceLister& list);

// One entry per interface of `current`, in name order. A counter that went backwards, or an
// interface `previous` lacks, gives 0 for that interval.
std::vector<NetStat> ComputeNetStats(const std::map<std::string, NetCounters>& previous,
                                     const std::map<std::string, NetCounters>& current,
                                     double elapsed_seconds);

// "eth0:10.0.0.5,10.0.0.6 [aa:bb:cc:dd:ee:ff]"; the bare name without addresses and MAC.
std::string InterfaceString(const std::string& name, const std::string& mac,
                            const std::vector<std::string>& ips);
// "Total: 3KB in / 0B out | eth0: 2KB in / 0B out | eth1: 1KB in / 0B out"
std::string FormatNetDelta(const std::vector<NetStat>& stats);
// As FormatNetDelta with the rates: "Total: 1KB/s in / 0B/s out | eth0: 1KB/s in / 0B/s out"
std::string FormatNetRate(const std::vector<NetStat>& stats);

class InterfaceSampler {
 public:
  InterfaceSampler(HostMetrics& metrics, InterfaceLister interfaces, Clock& clock)
      : metrics_(metrics), interfaces_(std::move(interfaces)), clock_(clock) {}

  // The traffic since the previous call, in name order; empty on the first call, and when the
  // counters cannot be read (the previous sample then stays).
  std::vector<NetStat> NetStatus() EXCLUDES(mu_);

 private:
  struct Sample {
    std::map<std::string, NetCounters> counters;
    std::chrono::steady_clock::time_point taken;
  };

  HostMetrics& metrics_;
  const InterfaceLister interfaces_;
  Clock& clock_;
  Mutex mu_;
  std::optional<Sample> previous_ GUARDED_BY(mu_);
};

}  // namespace hivrel
