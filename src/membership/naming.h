// Naming: every node is known to the fleet by the name the seeder's resolver gives the address
// its requests come from. The seeder answers on the name port (NameService) and registers each
// new requester as a host, behind an admission throttle; a non-seeder asks at start-up
// (WaitForSeederName), keeps asking in the background when that failed (RetryName), adopts a
// new name by moving its own report (applyResolvedName) and asks again when peers refuse it
// (maybeReregisterWithSeeder). Also here: binding the local addresses to the own name, storing
// the first own report and the periodic name reconciliation of the store.
//
// State: the throttle (its own mutex, throttle.mu_), the names given but not yet proved
// (pending.mu_), the limits on request and throttle lines (their own mutexes) and the re-registration schedule
// with its task (rereg_mu_). The locks are never nested and never held across I/O or a call
// into the store or the network. The own name lives in Settings (atomic). Safe from many tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log_limit.h"
#include "base/mutex.h"
#include "membership/local_services.h"
#include "wire/peer.h"

namespace hivrel {

class NodeIdentity;
class Report;
struct NetworkDefinition;

inline constexpr uint16_t kNamePort = 5583;
inline constexpr std::chrono::seconds kAdmitInterval{60};  // per address, and the window length
inline constexpr int kAdmitsPerWindow = 20;
inline constexpr size_t kAdmitPruneAbove = 4096;
// The lines about one requester's name requests: at most one request logged per address per
// minute (every one in debug mode).
inline constexpr std::chrono::seconds kNameRequestLogInterval{60};
inline constexpr std::chrono::seconds kSeederWaitPause{20};  // plus [0, 21) s of jitter
inline constexpr int64_t kSeederWaitJitterSeconds = 21;
inline constexpr std::chrono::seconds kRetryNameBase{60};
inline constexpr std::chrono::seconds kRetryNameCap{600};
inline constexpr std::chrono::seconds kReconcileNamesPeriod{60};
// How long a name given by the name service waits for its address to prove the network key.
inline constexpr std::chrono::seconds kPendingNameLifetime{600};
inline constexpr size_t kPendingNamesMax = 4096;

using NameAnswer = Peer::NameAnswer;

// The seeder's admission throttle for new names: one admission per address per 60 s and at
// most 20 in a 60-s window.
class NameThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // True when `ip` may register a new name now; the admission is counted.
  bool nameAdmit(const std::string& ip, TimePoint now) EXCLUDES(mu_);
  // Addresses remembered (tests).
  size_t size() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unordered_map<std::string, TimePoint> admitted_ GUARDED_BY(mu_);
  TimePoint window_start_ GUARDED_BY(mu_){};
  int window_count_ GUARDED_BY(mu_) = 0;
};

// The names the seeder has given to addresses that have not yet shown the network key. The
// name service answers anyone, so what it learns about an address is registered (the address
// recorded as the name's alias, the name added to the store, where it becomes dialable and is
// announced to peers) only once a session from that address brings a verified frame. Until
// then only this node's inbound gate admits the address, for 600 s, so that a new node's first
// session can bring that proof. At most 4,096 are held.
class PendingNames {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Notes `name` as given to `ip` at `now`, replacing an older note for the address.
  void Note(const std::string& ip, const std::string& name, TimePoint now) EXCLUDES(mu_);
  // Whether a name given to `ip` within the lifetime waits for its proof.
  bool Holds(const std::string& ip, TimePoint now) EXCLUDES(mu_);
  // `ip` proved the network key: registers the name it was given, if one waits, in `store`.
  void Confirm(const std::string& ip, TimePoint now, Store& store) EXCLUDES(mu_);
  size_t size() EXCLUDES(mu_);

 private:
  struct Given {
    std::string name;
    TimePoint at;
  };
  Mutex mu_;
  std::unordered_map<std::string, Given> given_ GUARDED_BY(mu_);
};

struct NamingDeps {
  Network& net;
  Store& store;
  Settings& settings;
  const NetworkDefinition& network;
  NodeIdentity& node_id;
  WireContext& wire;
  LocalSlots& slots;
  Clock& clock;
  // The seeder's name port; tests serve on another.
  uint16_t name_port = kNamePort;
};

class Naming {
 public:
  explicit Naming(NamingDeps deps);
  // Stops and joins a re-registration still running.
  ~Naming();
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

  // --- Seeder ---
  // The name service task: serves sendName on the name port of every interface until `stop`.
  void NameService(std::stop_token stop);
  // The same on listeners the caller holds.
  void ServeName(std::span<TcpListener> listeners, std::stop_token stop);
  // Serves one name request: answers the requester's name and address and, when the throttle
  // admits a new name, notes it as pending until the address proves the network key.
  void sendName(TcpConnection& conn, std::stop_token stop);
  NameThrottle& throttle() { return throttle_; }
  PendingNames& pending() { return pending_; }

  // --- Requester ---
  // One request to the seeder, by name and then by address; an empty name on any failure
  // (each logged) and for an answer that is not usable as an identity.
  NameAnswer GetNameFromSeeder(std::stop_token stop = {});
  // HIVREL_SEEDER_WAIT; zero means a single attempt.
  std::chrono::seconds SeederWaitFromEnv() const;
  // Asks until an answer comes or `duration` has passed (one attempt for zero or less).
  NameAnswer WaitForSeederName(std::chrono::seconds duration, std::stop_token stop = {});
  // The background task of a node that started without the seeder's answer: asks with growing
  // pauses until an answer comes, adopts it and ends.
  void RetryName(std::stop_token stop);
  // The pause after attempt k: half of min(60 s * 2^k, 600 s) plus up to that half again.
  std::chrono::milliseconds retryNameDelay(int attempt);
  // Adopts a name given by the seeder: binds the local addresses to it, moves the own report
  // to it and leaves a removal record for the old name (none when the two names are the short
  // and the full form of one host name, which the stores fold into one host).
  void applyResolvedName(const NameAnswer& answer);
  // Records every local address as an alias of `name` (and of `old` when that differs); the
  // address book keeps `name` as each address's current name.
  void bindSelfName(const std::string& name, const std::string& old, const std::string& observed);
  void bindSelfNameIPs(const std::string& name, const std::string& old, const std::string& observed,
                       const std::vector<std::string>& local_ips);

  // --- Re-registration ---
  // HIVREL_REREG_INTERVAL; zero disables re-registration.
  std::chrono::seconds reregInterval() const;
  // interval + uniform [0, interval] s, drawn anew each call; zero when disabled.
  std::chrono::seconds ReregCooldown();
  // Called by the sync scheduler when peers refuse this node: unless this is the seeder,
  // re-registration is disabled, the cooldown has not passed or the last one still runs,
  // starts reregisterWithSeeder as a task. True when one was started.
  bool maybeReregisterWithSeeder() EXCLUDES(rereg_mu_);
  // Asks the seeder again (which registers this node again) and adopts a new answer.
  void reregisterWithSeeder(std::stop_token stop);
  // Whether a re-registration task is still running.
  bool reregistering() EXCLUDES(rereg_mu_);

  // --- Start-up and upkeep ---
  // Stores the first own report under the own name, with the local addresses as its aliases.
  void AddLocalHost(const Report& report);
  // The reconciliation task: short names, then node identities, every 60 s until `stop`.
  void ReconcileNames(std::stop_token stop);

 private:
  SessionHandler nameHandler();
  // Whether a request from `ip` answered with `name` registers the name.
  bool mayRegister(const std::string& name, const std::string& ip);
  bool reregisteringLocked() REQUIRES(rereg_mu_);

  NamingDeps d_;
  NameThrottle throttle_;
  PendingNames pending_;
  LogLimit request_log_{kNameRequestLogInterval};
  LogLimit throttle_log_{kNameRequestLogInterval};

  Mutex rereg_mu_;
  std::chrono::steady_clock::time_point rereg_next_ GUARDED_BY(rereg_mu_){};
  std::shared_ptr<std::atomic<bool>> rereg_done_ GUARDED_BY(rereg_mu_);
  std::jthread rereg_task_ GUARDED_BY(rereg_mu_);
};

}  // namespace hivrel
