// Naming, the requester's side: every node is known to the fleet by the name the seeder's
// resolver gives the address its requests come from (the seeder's side is NameServer). A
// non-seeder asks at start-up (WaitForSeederName), keeps asking in the background when that
// failed (RetryName), adopts a new name by moving its own report (applyResolvedName) and asks
// again when peers refuse it (maybeReregisterWithSeeder, on a task of the node's task group).
// Also here: the periodic name reconciliation of the store.
//
// State: the re-registration schedule and whether its task still runs (rereg_mu_), never held
// across I/O or a call into the store or the network. The own name lives in Settings (atomic).
// Safe from many tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "membership/local_services.h"
#include "membership/name_service.h"
#include "wire/peer.h"

namespace hivrel {

class NodeIdentity;
class Report;
struct NetworkDefinition;

inline constexpr std::chrono::seconds kSeederWaitPause{20};  // plus [0, 21) s of jitter
inline constexpr int64_t kSeederWaitJitterSeconds = 21;
inline constexpr std::chrono::seconds kRetryNameBase{60};
inline constexpr std::chrono::seconds kRetryNameCap{600};

using NameAnswer = Peer::NameAnswer;

struct NamingDeps {
  Network& net;
  Store& store;
  Settings& settings;
  const NetworkDefinition& network;
  NodeIdentity& node_id;
  WireContext& wire;
  Clock& clock;
  // The seeder's name port; tests serve on another.
  uint16_t name_port = kNamePort;
  // Starts a task of the node's task group (the re-registration runs on one).
  std::function<void(std::string label, std::function<void(std::stop_token)> task)> start_task;
};

class Naming {
 public:
  explicit Naming(NamingDeps deps);
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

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

 private:
  bool reregisteringLocked() REQUIRES(rereg_mu_);

  NamingDeps d_;

  Mutex rereg_mu_;
  std::chrono::steady_clock::time_point rereg_next_ GUARDED_BY(rereg_mu_){};
  std::shared_ptr<std::atomic<bool>> rereg_done_ GUARDED_BY(rereg_mu_);
};

}  // namespace hivrel
