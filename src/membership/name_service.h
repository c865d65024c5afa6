// The seeder's side of naming: the name service answers every requester with the name the
// seeder's resolver gives the address its request comes from, and notes a new name as given,
// behind an admission throttle, until the address proves the network key.
//
// State: the throttle (its own mutex, throttle.mu_), the names given but not yet proved
// (pending.mu_) and the limits on request and throttle lines (their own mutexes). The locks are
// never nested and never held across I/O or a call into the store or the network. Safe from
// many tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/log_limit.h"
#include "base/mutex.h"
#include "membership/local_services.h"
#include "wire/peer.h"

namespace hivrel {

inline constexpr uint16_t kNamePort = 5583;
inline constexpr std::chrono::seconds kAdmitInterval{60};  // per address, and the window length
inline constexpr int kAdmitsPerWindow = 20;
inline constexpr size_t kAdmitPruneAbove = 4096;
// The lines about one requester's name requests: at most one request logged per address per
// minute (every one in debug mode).
inline constexpr std::chrono::seconds kNameRequestLogInterval{60};
// How long a name given by the name service waits for its address to prove the network key.
inline constexpr std::chrono::seconds kPendingNameLifetime{600};
inline constexpr size_t kPendingNamesMax = 4096;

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

struct NameServiceDeps {
  Network& net;
  Store& store;
  Settings& settings;
  WireContext& wire;
  LocalSlots& slots;
  Clock& clock;
  // The name port; tests serve on another.
  uint16_t name_port = kNamePort;
};

class NameServer {
 public:
  explicit NameServer(NameServiceDeps deps) : d_(deps) {}
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // The name service task: serves sendName on the name port of every interface until `stop`.
  void NameService(std::stop_token stop);
  // The same on listeners the caller holds.
  void ServeName(std::span<TcpListener> listeners, std::stop_token stop);
  // Serves one name request: answers the requester's name and address and, when the throttle
  // admits a new name, notes it as pending until the address proves the network key.
  void sendName(TcpConnection& conn, std::stop_token stop);
  NameThrottle& throttle() { return throttle_; }
  PendingNames& pending() { return pending_; }

 private:
  SessionHandler nameHandler();
  // Whether a request from `ip` answered with `name` registers the name.
  bool mayRegister(const std::string& name, const std::string& ip);

  NameServiceDeps d_;
  NameThrottle throttle_;
  PendingNames pending_;
  LogLimit request_log_{kNameRequestLogInterval};
  LogLimit throttle_log_{kNameRequestLogInterval};
};

}  // namespace hivrel
