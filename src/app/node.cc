/*
 * Holds a daemon node's parts and runs its start-up in a fixed order. The constructor wires the
 * parts together through references to shared members (settings, store, codec, wire context,
 * clock), so each member must be built before the members that use it. Start settles the node's
 * identity, applies flag-forced modes, stores a first own report, prepares removals, dictionaries
 * and the seeder entry, and then launches the background tasks. Wait blocks on the task group. The
 * tasks started with true are the sync listener, the sync scheduler and the put and get services.
 */
#include "app/node.h"

#include "base/log.h"
#include "net/hostname.h"
#include "report/report.h"
#include "web/http/dashboard.h"
#include "web/http/web_service.h"

namespace hivrel {
namespace {

// Sessions put executable entries to the node's verdicts through the wire's gate.
BinGate binGate(BinVerdicts& verdicts) {
  // Both lambdas capture the verdicts by reference, so the verdicts must outlive the gate; in the
  // Node they are the member bin_verdicts_.
  return BinGate{.wanted = [&verdicts](std::string_view key,
                                       int64_t version) { return verdicts.Wanted(key, version); },
                 .keep =
                     [&verdicts](std::string_view key, int64_t version, std::string_view content) {
                       return verdicts.Keep(key, version, content);
                     }};
}

}  // namespace

// codec_ reads keys_ after it has been moved in, so keys_ must be initialised first. The store's
// callbacks capture this: each host count it reports is passed to settings_.SetSyncWait.
// mem_watchdog_ exists only when the environment supplies a restarter.
Node::Node(Settings& settings, const CommandLine& command_line, NetworkDefinition network,
           KeyMaterial keys, const Env& env)
    : settings_(settings),
      command_line_(command_line),
      network_(std::move(network)),
      keys_(std::move(keys)),
      clock_(env.clock),
      random_(env.random),
      restarter_(env.restarter),
      net_(env.clock, env.resolver, env.random, env.interfaces),
      codec_(NetworkKey(keys_), settings),
      store_(env.clock, env.random, codec_, addresses_,
             StoreOptions{
                 .host_count_changed = [this](int64_t hosts) { settings_.SetSyncWait(hosts); },
                 .own_name = [this] { return settings_.MyID(); },
                 .rm_skew_seconds = settings.env().rm_skew,
             }),
      node_id_(settings, net_.MacLookup()),
      bin_verdicts_(keys_.bin_key),
      wire_{codec_, budget_, blobs_, sets_, env.clock, binGate(bin_verdicts_)},
      rtt_(env.clock, env.lookup, settings.env().rtt_ttl, settings.env().rtt_fail_ttl),
      dict_builder_(store_, codec_, settings_, sync_counters_, env.clock),
      name_server_(NameServiceDeps{net_, store_, settings_, wire_, local_slots_, env.clock}),
      naming_(NamingDeps{.net = net_,
                         .store = store_,
                         .settings = settings_,
                         .network = network_,
                         .node_id = node_id_,
                         .wire = wire_,
                         .clock = env.clock,
                         .start_task =
                             [this](std::string label, std::function<void(std::stop_token)> task) {
                               // Tasks the naming part starts are not counted as the node's life.
                               tasks_.Start(std::move(label), std::move(task), false);
                             }}),
      own_report_(OwnReportDeps{net_, store_, settings_, codec_, env.clock}),
      sync_deps_{.net = net_,
                 .store = store_,
                 .settings = settings_,
                 .network = network_,
                 .wire = wire_,
                 .rtt = rtt_,
                 .counters = sync_counters_,
                 .node_id = node_id_,
                 .clock = env.clock,
                 .random = env.random,
                 .state = sync_state_,
                 .pending = name_server_.pending(),
                 .reregister = [this] { naming_.maybeReregisterWithSeeder(); },
                 .listen_host = ""},
      versions_(store_, codec_, settings_),
      system_(SystemStatusDeps{.settings = settings_,
                               .metrics = env.metrics,
                               .interfaces = env.interfaces,
                               .clock = env.clock,
                               .syncs = sync_counters_,
                               .node_id = node_id_,
                               .store = &store_,
                               .codec = &codec_,
                               .rtt = &rtt_,
                               .dicts = &dict_builder_,
                               .versions = &versions_}),
      scripts_(
          settings_, [this](const std::string& ip) { return net_.LookupName(ip); }, env.clock),
      watch_{settings_, system_, scripts_.context(), rtt_, own_report_, env.clock},
      upgrade_state_(env.clock),
      mem_watchdog_(env.restarter == nullptr
                        ? nullptr
                        : std::make_unique<MemWatchdog>(MemWatchdogDeps{
                              settings_, env.metrics, env.clock, env.random, *env.restarter})) {}

Node::~Node() = default;

std::optional<int> Node::Start() {
  // An empty network key here means the built-in one is in use; start-up goes on after the
  // warning.
  if (keys_.network_key.empty()) {
    // Kept working on defaults, but said: every copy of the executable carries this key.
    msgLine(
        {"Using the built-in network key: any copy of hivrel can join this fleet and sign "
         "reports for it (set HIVREL_NETWORK_KEY_FILE)"});
  }
  // Identity comes first: settleIdentity can mark this node as the seeder, which
  // settleDictForceRebuild and EnsureSeederDialable read, and it can rename the node before the
  // log line below.
  if (std::optional<int> exit_status = settleIdentity()) return exit_status;
  msgLine({"I am known as: ", settings_.MyID()});
  // Flags must force their modes before the rebuild check, the external-mode test below and
  // startLocalServices, since all of them read these settings.
  forceModesFromFlags();
  settleDictForceRebuild();

  // An external-mode node stores no report of its own.
  if (!settings_.ExternalMode()) storeFirstReport();
  SyntheticHosts::Schedule synthetic_list;
  // -test_hosts is honoured only on a node that is neither minimal-memory nor external.
  if (command_line_.test_hosts > 0) {
    if (settings_.MinimalMemory()) {
      msgLine({"Ignoring -test_hosts in minimal-memory mode"});
    } else if (settings_.ExternalMode()) {
      msgLine({"Ignoring -test_hosts in external-monitor mode"});
    } else {
      synthetic_ = std::make_unique<SyntheticHosts>(
          SyntheticHostDeps{store_, codec_, settings_, clock_,
                            [this] { return rtt_.rttThresholds(); }, TestHostPrefix(Hostname())});
      synthetic_->SeedTestHosts(command_line_.test_hosts);
      // Now, before the sync scheduler's first sweep deletes the synthetic entries.
      synthetic_list = synthetic_->startSchedule();
    }
  }
  // Removals and dictionaries are prepared, and the seeder added, before the sync tasks start, so
  // the first sync sees them.
  store_.InitRemovals();
  dict_builder_.InitDicts();
  EnsureSeederDialable();
  tasks_.Start(
      "sync listener", [this](std::stop_token st) { SyncFrom(sync_deps_, st); }, true);
  tasks_.Start(
      "sync scheduler", [this](std::stop_token st) { SyncTo(sync_deps_, st); }, true);
  startLocalServices();
  tasks_.Start(
      "script reaper", [this](std::stop_token st) { scripts_.RunReaper(st); }, false);
  tasks_.Start(
      "watch cycle", [this](std::stop_token st) { Watch(watch_, st); }, false);
  startBinaryMonitor();
  if (mem_watchdog_) {
    tasks_.Start(
        "memory watchdog", [this](std::stop_token st) { mem_watchdog_->Run(st); }, false);
  }
  tasks_.Start(
      "name reconciler", [this](std::stop_token st) { store_.ReconcileNames(st); }, false);
  tasks_.Start(
      "dictionary auto-build", [this](std::stop_token st) { dict_builder_.DictAutoBuild(st); },
      false);
  if (synthetic_) {
    tasks_.Start(
        "synthetic host refresh",
        [this, synthetic_list](std::stop_token st) {
          synthetic_->FakeHostRefresh(command_line_.test_hosts, synthetic_list, st);
        },
        false);
  }
  // No exit status means the node is running; the caller then calls Wait.
  return std::nullopt;
}

int Node::Wait() {
  // The group's tasks (sync listener and scheduler, loopback services) are the node's life.
  tasks_.Wait();
  return 0;
}

// A node whose ID matches the seeder name becomes the seeder, tries to adopt the reverse-lookup
// name of its local IP, and serves names. Any other node waits for the seeder to name it. When
// that fails it keeps a usable hostname and retries in the background; with no usable hostname it
// exits with status 2.
std::optional<int> Node::settleIdentity() {
  if (settings_.MyID() == network_.seeder_name) {
    settings_.SetSeeder(true);
    if (network_.fleet_of_one) {
      msgLine({"No seeder configured (HIVREL_SEEDER): running as the seeder of a fleet of one"});
    }
    std::string my_id = settings_.MyID();
    // An empty IP skips the lookup, and the hostname identity is kept without a message.
    std::string ip = net_.GetLocalIP(my_id);
    if (!ip.empty()) {
      std::string name = net_.LookupName(ip);
      if (UsableIdentity(name)) {
        settings_.SetMyID(name);
      } else {
        msgLine({"Keeping hostname identity ", my_id, ": reverse lookup failed for ", ip});
      }
    }
    tasks_.Start(
        "name service", [this](std::stop_token st) { name_server_.NameService(st); }, false);
    return std::nullopt;
  }
  // The wait is bounded by the seeder-wait setting and cut short by the task group's stop token.
  NameAnswer answer = naming_.WaitForSeederName(naming_.SeederWaitFromEnv(), tasks_.StopToken());
  if (!answer.name.empty()) {
    settings_.SetMyID(answer.name);
    return std::nullopt;
  }
  std::string my_id = settings_.MyID();
  if (!UsableIdentity(my_id)) {
    msgLine(
        {"No stable identity: no usable local hostname and the seeder is unreachable; exiting"});
    return 2;
  }
  msgLine(
      {"Proceeding with local hostname ", my_id, "; will adopt the seeder name when reachable"});
  tasks_.Start(
      "name retry", [this](std::stop_token st) { naming_.RetryName(st); }, false);
  return std::nullopt;
}

void Node::storeFirstReport() {
  // The system lines alone, so the own host has an entry before any peer contact; script and
  // latency lines come with the first cycle.
  Report report;
  // The report holds only the basic system lines at this point.
  system_.BasicStatus(report);
  own_report_.AddLocalHost(report);
}

// Flags only ever turn modes on, except -put-server, which sets the put service either way when it
// is passed explicitly; so -put-server=false can switch off a service that the environment turned
// on.
void Node::forceModesFromFlags() {
  const CommandLine& cl = command_line_;
  if (cl.minimal) settings_.SetMinimalMemory(true);
  if (cl.external) settings_.SetExternalMode(true);
  if (cl.web_server) settings_.SetWebServer(true);
  if (cl.get_server) settings_.SetGetServer(true);
  if (cl.flagPassed("put-server")) settings_.SetPutServer(cl.put_server);
  if (cl.dict_force_rebuild) settings_.SetDictForceRebuild(true);
}

// An armed rebuild is disarmed on a non-seeder or in minimal-memory mode. The message names the
// flag when it was passed and the environment variable otherwise, since either can arm it.
void Node::settleDictForceRebuild() {
  if (!settings_.DictForceRebuild()) return;
  std::string source = command_line_.flagPassed("dict-force-rebuild") ? "-dict-force-rebuild"
                                                                      : "HIVREL_DICT_REBUILD";
  if (!settings_.Seeder()) {
    settings_.SetDictForceRebuild(false);
    msgLine({"Ignoring ", source, " on a non-seeder (seeder-only)"});
  } else if (settings_.MinimalMemory()) {
    settings_.SetDictForceRebuild(false);
    msgLine({"Ignoring ", source, " in minimal-memory mode (no dictionaries held)"});
  } else {
    msgLine(
        {"WARNING: dict-force-rebuild armed: the compression dictionary will be retrained "
         "once 10 consecutive successful outbound syncs and the coverage gate both hold; "
         "peers without the new dictionary show stale rows until its dict/ blob arrives"});
  }
}

void Node::startBinaryMonitor() {
  // Without a restarter, or without a known executable path, no binary monitor runs.
  if (restarter_ == nullptr || settings_.ExePath().empty()) return;
  bin_upgrader_ = std::make_unique<BinUpgrader>(
      BinUpgradeDeps{.store = store_,
                     .codec = codec_,
                     .settings = settings_,
                     .clock = clock_,
                     .random = random_,
                     .restarter = *restarter_,
                     .state = upgrade_state_,
                     .start_task =
                         [this](std::string label, std::function<void(std::stop_token)> task) {
                           tasks_.Start(std::move(label), std::move(task), false);
                         },
                     .bin_key = keys_.bin_key});
  tasks_.Start(
      "binary monitor", [this](std::stop_token st) { bin_upgrader_->MonitorBin(st); }, false);
}

// Only a non-seeder with a named seeder adds it to the store and records it as the seeder. A
// seeder, or a fleet with no seeder name, leaves the store as it is.
void Node::EnsureSeederDialable() {
  if (settings_.Seeder() || network_.seeder_name.empty()) return;
  store_.Add(network_.seeder_name);
  store_.SetSeederName(network_.seeder_name);
}

void Node::startLocalServices() {
  // The put and get tasks capture deps by value, so they keep their own copy after this function
  // returns.
  LocalServiceDeps deps{net_, local_slots_, wire_, store_, settings_, clock_};
  if (settings_.PutServer()) {
    tasks_.Start(
        "put service", [deps](std::stop_token st) { PutService(deps, st); }, true);
  } else {
    msgLine(
        {"Put service disabled on localhost:5582 (enable with -put-server or "
         "HIVREL_PUT_SERVER=1)"});
  }
  if (settings_.GetServer()) {
    tasks_.Start(
        "get service", [deps](std::stop_token st) { GetService(deps, st); }, true);
  } else {
    msgLine(
        {"Get service disabled on localhost:5581 (enable with -get-server or "
         "HIVREL_GET_SERVER=1)"});
  }
  // Minimal-memory mode wins over -web-server: no dashboard is built, and the flag is only
  // mentioned in the message.
  if (settings_.MinimalMemory()) {
    std::string line = "Web portal disabled in minimal-memory mode";
    if (command_line_.flagPassed("web-server"))
      line += " (-web-server has no effect on minimal nodes)";
    msgLine({line});
  } else if (settings_.WebServer()) {
    // The dashboard is kept in a member because the web service task holds a reference to it for
    // the node's life.
    dashboard_ = std::make_unique<Dashboard>(
        WebDeps{settings_, clock_, store_, codec_, rtt_, dict_builder_});
    tasks_.Start(
        "web service", [this](std::stop_token st) { WebService(*dashboard_, st); }, false);
  } else {
    msgLine(
        {"Web portal disabled on localhost:5580 (enable with -web-server or HIVREL_WEB_SERVER=1)"});
  }
}

}  // namespace hivrel
