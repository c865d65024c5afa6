// The network helpers: every other module reaches TCP and name resolution through a Network.
// Dial resolves a host (remembering for an hour which address answered), connects with retries
// and reports how long the successful attempt took; Listen retries with a growing pause;
// LookupName reverse-resolves peer addresses behind a positive and a negative cache and a
// 16-slot limit that never blocks; the local-address operations read the interfaces afresh.
//
// State: the forward cache (under forward_mu_), the reverse cache (under reverse_mu_), one
// atomic sweep clock per cache and the lookup semaphore. The two locks are never nested and
// never held across a look-up, a connect or a wait. Every operation is safe from many tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/local_addresses.h"
#include "platform/clock.h"
#include "platform/interfaces.h"
#include "platform/random.h"
#include "platform/resolver.h"
#include "platform/socket.h"

namespace hivrel {

inline constexpr std::chrono::seconds kConnectTimeout{3};
inline constexpr int kDialAttempts = 3;
inline constexpr int64_t kDialPauseMs = 1500;      // pause before a retry: [0, 1500) ms
inline constexpr int64_t kForwardLifetime = 3600;  // seconds
inline constexpr int64_t kReverseLifetime = 600;
inline constexpr int64_t kNegativeLifetime = 120;
inline constexpr int64_t kSweepInterval = 600;  // least time between two sweeps of one cache
// Forward resolution is not bounded by a defined limit; this only keeps a dead resolver from
// holding a dial for ever.
inline constexpr std::chrono::seconds kResolveTimeout{10};
inline constexpr std::chrono::seconds kLookupNameTimeout{10};
inline constexpr std::chrono::seconds kLocalIPLookupTimeout{5};  // all addresses together
inline constexpr int kMaxConcurrentLookups = 16;
inline constexpr std::chrono::seconds kListenFirstPause{1};
inline constexpr std::chrono::seconds kListenPauseCap{60};  // doubled while below this
// The error of an operation whose wait was stopped.
inline constexpr std::string_view kStopped = "stopped";

struct DialResult {
  TcpConnection conn;
  // The successful attempt alone: a round-trip sample for the sync scheduler.
  std::chrono::microseconds connect_time{0};
};

class Network {
 public:
  Network(Clock& clock, Resolver& resolver, Random& random,
          InterfaceLister interfaces = ListInterfaces);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Connects to host:port with up to 3 attempts and a random pause before each retry; after
  // 3 failures logs one line and returns the last error. `stop` only ends the pauses.
  Result<DialResult> Dial(std::stop_token stop, const std::string& host, uint16_t port);
  // Listens on host:port (empty host: all interfaces), retrying until it works or `stop`.
  Result<TcpListener> Listen(std::stop_token stop, const std::string& host, uint16_t port);
  // Listen, then the same port on every other address of `host` that can be bound (localhost
  // as 127.0.0.1 and ::1); the first listener is the one Listen gives.
  Result<std::vector<TcpListener>> ListenAll(std::stop_token stop, const std::string& host,
                                             uint16_t port);
  // A uniform random integer in [0, n); 0 when n <= 0.
  int64_t jitterIn(int64_t n);

  // A host name for address `ip`, or `ip` itself when none is known or all lookup slots are busy.
  std::string LookupName(const std::string& ip);
  // LookupName's name only when it resolves back to `ip` (forward-confirmed), else `ip`: a
  // reverse record alone is whatever the address's owner wrote there. The answer is cached
  // with the reverse entry.
  std::string ConfirmedName(const std::string& ip);

  // Local IPv4 address -> hardware address; empty (with a log line) when the interfaces
  // cannot be listed.
  std::map<std::string, std::string> buildIPMacMap();
  // The local IPv4 addresses in ascending text order.
  std::vector<std::string> LocalIPs();
  // The local address whose reverse name is `hostname` (whole, or before its first "."), else
  // the lowest local address in text order, else empty.
  std::string GetLocalIP(const std::string& hostname);
  // The hardware address of the interface holding IPv4 address `ip`, or empty.
  std::string GetLocalMAC(const std::string& ip);
  // GetLocalMAC as the function object the node identity code takes.
  LocalMacLookup MacLookup();

 private:
  struct DnsEntry {
    std::string ip;
    int64_t created;
  };
  struct RevEntry {
    std::string name;
    int64_t created;
    bool neg;
    std::optional<bool> confirmed;  // whether `name` resolves back, once asked
  };

  int64_t nowSeconds();
  // True for the caller that claims a sweep due on `last`.
  bool sweepDue(std::atomic<int64_t>& last, int64_t now);
  void sweepForward(int64_t now) EXCLUDES(forward_mu_);
  void sweepReverse(int64_t now) EXCLUDES(reverse_mu_);
  void forgetForward(const std::string& host) EXCLUDES(forward_mu_);
  // One listen attempt; a non-empty host is resolved first.
  Result<TcpListener> listenOnce(const std::string& host, uint16_t port);

  Clock& clock_;
  Resolver& resolver_;
  Random& random_;
  InterfaceLister interfaces_;

  Mutex forward_mu_;
  std::unordered_map<std::string, DnsEntry> forward_ GUARDED_BY(forward_mu_);
  Mutex reverse_mu_;
  std::unordered_map<std::string, RevEntry> reverse_ GUARDED_BY(reverse_mu_);
  std::atomic<int64_t> forward_swept_{0};
  std::atomic<int64_t> reverse_swept_{0};
  std::counting_semaphore<kMaxConcurrentLookups> lookups_{kMaxConcurrentLookups};
};

}  // namespace hivrel
