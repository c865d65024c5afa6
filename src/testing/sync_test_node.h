// One node's sync dependencies for tests: a store on a fake clock, a network on a fake
// resolver, its own latency table, counters and sync state. Sessions dial `deps.port`, so two
// nodes in one process point at each other's loopback listeners. The sync target is 1 s, so a
// cycle's pause is a second or two of fake time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "latency/rtt_table.h"
#include "membership/name_service.h"
#include "membership/sync.h"
#include "membership/sync_totals.h"
#include "net/network.h"
#include "store/nodeid.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/store_fixture.h"
#include "wire/budget.h"
#include "wire/peer.h"
#include "wire/pools.h"

namespace hivrel::testing {

inline EnvSettings syncTestEnv() {
  EnvSettings env;
  env.sync_target = 1;
  return env;
}

struct SyncTestNode : StoreFixture {
  explicit SyncTestNode(const std::string& name, EnvSettings env = syncTestEnv())
      : StoreFixture(std::move(env)) {
    settings.SetMyID(name);
  }

  FakeResolver resolver;
  FakeRandom net_random;
  FakeRandom pause_random;
  Network net{clock, resolver, net_random,
              [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); }};
  InflightBudget budget;
  BlobBoxPool blobs;
  KeySetPool sets;
  WireContext wire{codec, budget, blobs, sets, clock};
  RTTTable rtt{clock, [](std::string_view) { return std::optional<std::string>(); }, 600, 120};
  SyncCounters counters;
  // Every local address is on one interface, so a noted seeder connection sets the identity.
  NodeIdentity node_id{settings,
                       [](const std::string&) { return std::string("00:1a:2b:3c:4d:5e"); }};
  SyncState state;
  PendingNames pending;
  int reregistrations = 0;
  SyncDeps deps{
      .net = net,
      .store = store,
      .settings = settings,
      .network = {.seeder_name = "seed", .seeder_addr = "10.0.0.1", .fleet_of_one = false},
      .wire = wire,
      .rtt = rtt,
      .counters = counters,
      .node_id = node_id,
      .clock = clock,
      .random = pause_random,
      .state = state,
      .pending = pending,
      .reregister = [this] { ++reregistrations; },
      .listen_host = "127.0.0.1",
      .port = 0,
  };
};

}  // namespace hivrel::testing
