// Synthetic test hosts: with -test_hosts N a node invents N hosts named "fake-<host>-1" to
// "fake-<host>-N", each with a generated report of plausible lines and latencies, so the
// dashboard, the store and the latency map can be watched at fleet scale. The hosts live only
// in this node's store (seeded, never dialable); their line statuses follow the node's own
// report, and a refresh task regenerates them once per HIVREL_TEST_HOSTS_REFRESH seconds,
// spread evenly over the period, with values that change once per period.
//
// State: none beyond the refresher's fixed name list and cursor, owned by the one refresh
// task. Each generated report draws from a generator of its own, seeded from the host's number
// and the epoch; the store is reached only through its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "latency/rtt_code.h"
#include "report/report.h"

namespace hivrel {

class Clock;
class Codec;
class Random;
class Settings;
class Store;

// Mixes a host's number into the report generator's seed.
inline constexpr int64_t kSyntheticSeedStep = 104729;

// Test name to status, from the node's own current report.
using HostStatuses = std::map<std::string, uint8_t>;

// "fake-", the short host name and "-".
std::string TestHostPrefix(std::string_view short_hostname);

// The latency mode of host `number`: 2 (troubled) for number % 20 of 0 to 2, 1 (some WARN) for
// 3 to 7, 0 (healthy) otherwise.
int syntheticMode(int64_t number);

// One latency code for `mode`: FLAP, FAIL, CRIT or WARN codes at the mode's odds, else an OK
// code below `warn`. The WARN cases give an OK code when warn is not below crit.
uint8_t syntheticCode(Random& random, uint8_t warn, uint8_t crit, int mode);

struct SyntheticRTT {
  std::string value;  // as encodeRTTPairs writes it
  uint8_t status = 0;
};
// Codes to min(pool − 1, 128) distinct peers of `pool` other than `name`, as an "RTT" value with
// the severity of its highest code below 253; nothing for a pool of at most one name.
std::optional<SyntheticRTT> syntheticRTTLine(Random& random, std::string_view name,
                                             const std::vector<std::string>& pool, int mode,
                                             const RTTThresholds& thresholds);

// What a generated report takes from the node besides the host's own inputs.
struct SyntheticContext {
  std::string version;  // the node's build version
  HostStatuses statuses;
  std::vector<std::string> pool;  // every host key of the store, byte order
  RTTThresholds thresholds;
};
// The report of host `name` (number `number`) in `epoch`: the same inputs give the same report.
Report syntheticReport(std::string_view name, int64_t number, int64_t epoch,
                       const SyntheticContext& context);

struct SyntheticHostDeps {
  Store& store;
  Codec& codec;
  const Settings& settings;
  Clock& clock;
  // The latency thresholds as the environment says now.
  std::function<RTTThresholds()> thresholds;
  std::string prefix;  // TestHostPrefix of this machine, fixed at start
};

class SyntheticHosts {
 public:
  explicit SyntheticHosts(SyntheticHostDeps deps);

  // Stores hosts 1 to n with generated reports of epoch 0 under the current time, stopping at
  // the first name the store refuses, and logs how many it seeded. Nothing for n ≤ 0.
  void SeedTestHosts(int64_t n);

  // Regenerates one host for `epoch`; false when the name carries no number from 1 to n or
  // the store refused it.
  bool refreshFake(std::string_view name, int64_t n, int64_t epoch,
                   const SyntheticContext& context);

  // The statuses of the node's own current report; empty when it has none.
  HostStatuses realHostStatuses();
  // Every host key of the store, byte order.
  std::vector<std::string> hostPool();
  // The inputs of a generated report as the node stands now.
  SyntheticContext currentContext();

  // The refresher's schedule: the prefixed hosts in natural order and how many to refresh
  // each second (names ÷ period, at least 1).
  struct Schedule {
    std::vector<std::string> names;
    size_t batch = 1;
    size_t next = 0;
  };
  // Taken right after seeding: the store's sweep deletes synthetic entries whenever it runs,
  // so a list taken later may miss hosts that only the refresher would bring back.
  Schedule startSchedule();
  // One refresh step: the next batch of names for the current epoch.
  void RunOnce(Schedule& schedule, int64_t n);

  // The refresh task: every second the next batch of `schedule` (n the seeded count); returns
  // at once when it holds no names, else runs until stopped.
  void FakeHostRefresh(int64_t n, Schedule schedule, std::stop_token stop);

 private:
  SyntheticHostDeps deps_;
};

}  // namespace hivrel
