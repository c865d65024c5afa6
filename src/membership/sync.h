// Sync sessions between nodes: the listener that answers every peer's session on port 5584
// (SyncFrom, the responder) and the outbound session with one host (syncWith, the initiator);
// the scheduler that picks the hosts is sync_scheduler.h. Around the four steps of a session
// this adds the handling of two nodes dialling each other at once, the gate that refuses
// unknown inbound peers, the round-trip samples and the process traffic totals.
//
// SyncState is what outbound and inbound sessions share: the outbound-active set, the
// skipped-inbound map, the inbound sessions per remote address (all under its one mutex, held
// only for a map operation), the reject-log times (their own lock) and the 32 inbound slots.
// Every function here is safe from many tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/network_definition.h"
#include "membership/local_services.h"
#include "platform/socket.h"

namespace hivrel {

class Clock;
class Network;
class NodeIdentity;
class PendingNames;
class Peer;
class RTTTable;
class Random;
class Settings;
class Store;
class SyncCounters;
struct WireContext;

inline constexpr uint16_t kSyncPort = 5584;
inline constexpr int kSyncInboundSlots = 32;
inline constexpr std::chrono::seconds kSyncSessionDeadline{300};
// An inbound session skipped this recently explains the failure of our own outbound one.
inline constexpr std::chrono::seconds kMutualSkipWindow{15};
inline constexpr std::chrono::seconds kRejectLogInterval{600};
// An inbound session's first frame (the version list) must keep coming: its length within this
// of the connection, then each 32 KiB within this of the last. The dialler sends the list as
// soon as it is connected, and 32 KiB in 10 s is a link of 26 kbit/s, so an honest list of any
// size fits, while a peer that announces a frame and goes silent holds its slot for seconds.
inline constexpr std::chrono::seconds kFirstFrameWait{10};
// Inbound sessions one remote address may hold at once (loopback excepted): an honest peer
// dials one session at a time, so a few cover several nodes behind one address, and no single
// address can take every slot.
inline constexpr int kInboundPerAddress = 4;

// Both nodes dialled each other and each skipped the other's inbound session.
inline const Error errMutualDialSkipped{"mutual dial skipped", ErrorKind::kRefused};

// The inbound slots: the same kind of semaphore as the local services', but the sync
// listener's own.
using SyncSlots = LocalSlots;

class SyncState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Marks an outbound session to `ip` as in progress for the life of the mark.
  class OutboundMark {
   public:
    OutboundMark(SyncState& state, std::string ip);
    ~OutboundMark();
    OutboundMark(const OutboundMark&) = delete;
    OutboundMark& operator=(const OutboundMark&) = delete;

   private:
    SyncState& state_;
    std::string ip_;
  };

  // One inbound session from an address, counted for the life of the hold.
  class InboundHold {
   public:
    // A null state counts nothing.
    InboundHold(SyncState* state, std::string ip) : state_(state), ip_(std::move(ip)) {}
    InboundHold(InboundHold&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), ip_(std::move(other.ip_)) {}
    InboundHold& operator=(InboundHold&&) = delete;
    ~InboundHold();

   private:
    SyncState* state_;
    std::string ip_;
  };

  bool OutboundActive(const std::string& ip) EXCLUDES(mu_);
  // A hold for one more inbound session from `ip`, unless it already has kInboundPerAddress
  // (loopback addresses are not counted).
  std::optional<InboundHold> HoldInbound(const std::string& ip) EXCLUDES(mu_);
  // Notes an inbound session from `ip` skipped now; forgets skips older than the window.
  void recordSkippedInbound(const std::string& ip, TimePoint now) EXCLUDES(mu_);
  // Whether an inbound session from `ip` was skipped within the window before `now`; an
  // older record is dropped.
  bool skippedRecently(const std::string& ip, TimePoint now) EXCLUDES(mu_);
  // At most one "Rejecting connection" line per address per 600 s: true when one may be
  // written now (and notes it).
  bool rejectLogAllow(const std::string& ip, TimePoint now) { return reject_log_.Allow(ip, now); }

  SyncSlots& slots() { return slots_; }

 private:
  Mutex mu_;
  std::unordered_multiset<std::string> outbound_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> inbound_ GUARDED_BY(mu_);
  std::unordered_map<std::string, TimePoint> skipped_ GUARDED_BY(mu_);
  LogLimit reject_log_{kRejectLogInterval};
  SyncSlots slots_{kSyncInboundSlots};
};

// What the sync tasks need from the node.
struct SyncDeps {
  Network& net;
  Store& store;
  Settings& settings;
  NetworkDefinition network;
  WireContext& wire;
  RTTTable& rtt;
  SyncCounters& counters;
  NodeIdentity& node_id;
  Clock& clock;
  Random& random;
  SyncState& state;
  // The names the seeder's name service gave to addresses not yet proved (naming.h): the gate
  // admits them, and their first verified frame registers them.
  PendingNames& pending;
  // maybeReregisterWithSeeder: asks the seeder for our name again, at most once per cooldown.
  std::function<void()> reregister;
  // Where the listener listens ("" = all interfaces) and the port sessions dial and listen on.
  std::string listen_host;
  uint16_t port = kSyncPort;
};

// What one outbound attempt came to: whether the connection was made, whether the session
// succeeded, and the dial error or errMutualDialSkipped.
struct SyncOutcome {
  bool dialled = false;
  bool ok = false;
  std::optional<Error> error;
};

// The scheduler task: one outbound session per cycle (sync_scheduler.h) until stopped.
void SyncTo(const SyncDeps& deps, std::stop_token stop);
// The listener task: listens on listen_host:port and serves until stopped.
void SyncFrom(const SyncDeps& deps, std::stop_token stop);
// The listener's sessions on listeners the caller holds (tests serve on any port this way).
void ServeSync(const SyncDeps& deps, std::span<TcpListener> listeners, std::stop_token stop);

// One outbound session with a host name or address on deps.port.
SyncOutcome syncWith(const SyncDeps& deps, const std::string& host, std::stop_token stop);
// The initiator's four steps; true when all succeeded. Closes the connection.
bool syncServerAsClient(const SyncDeps& deps, TcpConnection& conn, std::stop_token stop);
// The responder's steps. Closes the connection.
void syncClientAsServer(const SyncDeps& deps, TcpConnection& conn, std::stop_token stop);
// An inbound session from an address we are dialling: noted for syncWith, then closed.
void skipInbound(const SyncDeps& deps, TcpConnection& conn);

// The inbound gate (HIVREL_NETGATE): true when `ip` may open a session: the store admits it
// (a reverse name counts only when it resolves back to `ip`), or the name service has just
// given it a name that waits for its proof. A refusal is logged at most once per address per
// 600 s, always in debug mode.
bool inboundGate(const SyncDeps& deps, const std::string& ip);

// After a successful inbound session: the time from flushing the request list to the first
// entry header, as a sample for the peer's name, when that name is measurable.
void recordInboundRTT(const SyncDeps& deps, const std::string& ip, const Peer& peer);

// The name an inbound sample is recorded under: empty for a non-address, a loopback address,
// an unknown name, this node itself (whole or by its short name) or a name not measurable.
std::string InboundPeerName(const std::string& ip,
                            const std::function<std::string(const std::string&)>& hostForIP,
                            const std::function<std::string(const std::string&)>& lookupName,
                            const std::function<bool(const std::string&)>& isMeasurable,
                            const std::string& self);
// The store knows `name` as a host or as a minimal name.
bool isRTTMeasurable(Store& store, const std::string& name);

// A uniform random integer in [0, n); 0 when n <= 0.
int64_t pkgJitterIn(Random& random, int64_t n);

}  // namespace hivrel
