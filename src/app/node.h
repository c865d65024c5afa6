// The Node is the composition root of a daemon: it owns every long-lived object (settings are
// owned by the caller, which also serves the tools), runs the start-up sequence from the
// identity step to the background tasks, and holds the task group the main thread waits on.
// Start-up runs on the calling thread; nothing runs in parallel until the sync tasks start.
#pragma once

#include <memory>
#include <optional>

#include "app/task_group.h"
#include "config/flags.h"
#include "config/key_file.h"
#include "config/network_definition.h"
#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/local_services.h"
#include "membership/name_service.h"
#include "membership/naming.h"
#include "membership/own_report.h"
#include "membership/sync.h"
#include "membership/sync_totals.h"
#include "monitor/script_runner.h"
#include "monitor/system_status.h"
#include "monitor/watch.h"
#include "net/network.h"
#include "platform/env.h"
#include "report/codec.h"
#include "store/address_book.h"
#include "store/nodeid.h"
#include "store/store.h"
#include "upkeep/bin_upgrade.h"
#include "upkeep/bin_verdicts.h"
#include "upkeep/dict_auto_build.h"
#include "upkeep/mem_watchdog.h"
#include "upkeep/synthetic_hosts.h"
#include "upkeep/version_range.h"
#include "wire/budget.h"
#include "wire/peer.h"
#include "wire/pools.h"

namespace hivrel {

class Dashboard;

class Node {
 public:
  Node(Settings& settings, const CommandLine& command_line, NetworkDefinition network,
       KeyMaterial keys, const Env& env);
  ~Node();

  // Runs start-up. Returns the exit status when start-up ends the process (no usable
  // identity); empty when the node is running.
  std::optional<int> Start();
  // Waits for the wait-group tasks; 0 once all of them have returned. Returns early, also
  // with 0, when Stop is called.
  int Wait();
  void Stop() { tasks_.RequestStop(); }

  // The node's long-lived parts, for tests and the tasks that join later.
  Store& store() { return store_; }

 private:
  std::optional<int> settleIdentity();
  void forceModesFromFlags();
  void settleDictForceRebuild();
  void startLocalServices();
  void storeFirstReport();
  // The upgrade task (which starts the local check), when the node can restart itself.
  void startBinaryMonitor();
  // On a non-seeder, the seeder is a known, dialable host from the start.
  void EnsureSeederDialable();

  Settings& settings_;
  const CommandLine& command_line_;
  const NetworkDefinition network_;
  const KeyMaterial keys_;
  Clock& clock_;
  Random& random_;
  Restarter* const restarter_;  // null: no restarting tasks (unit tests)
  Network net_;
  Codec codec_;
  AddressBook addresses_;
  Store store_;
  NodeIdentity node_id_;
  InflightBudget budget_;
  BlobBoxPool blobs_;
  KeySetPool sets_;
  BinVerdicts bin_verdicts_;
  WireContext wire_;
  LocalSlots local_slots_{kLocalSessionSlots};
  RTTTable rtt_;
  SyncCounters sync_counters_;
  DictBuilder dict_builder_;
  NameServer name_server_;
  Naming naming_;
  OwnReport own_report_;
  SyncState sync_state_;
  SyncDeps sync_deps_;
  FleetVersionRange versions_;
  SystemStatus system_;
  ScriptRunner scripts_;
  WatchDeps watch_;
  std::unique_ptr<Dashboard> dashboard_;       // when the web portal is on
  std::unique_ptr<SyntheticHosts> synthetic_;  // with -test_hosts on a full, self-monitoring node
  UpgradeState upgrade_state_;
  std::unique_ptr<BinUpgrader> bin_upgrader_;  // with a restarter and a known executable path
  std::unique_ptr<MemWatchdog> mem_watchdog_;  // with a restarter
  TaskGroup tasks_;  // last: its tasks are joined before anything they use goes
};

}  // namespace hivrel
