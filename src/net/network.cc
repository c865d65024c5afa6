/*
 * Dials and listens over TCP, resolving names through the injected resolver and timing and pausing
 * through the injected clock. Dial remembers which address each host answered on, prefers an IPv4
 * answer, makes up to three connect attempts with a random pause before each retry, and drops the
 * remembered address after any failure. Listen retries with a doubling pause until it binds or is
 * stopped, and ListenAll adds the same port on the host's other addresses. The forward cache is
 * pruned by a sweep, and at most one caller per interval wins the sweep through an atomic
 * compare-and-swap.
 */
#include "net/network.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/log.h"

namespace hivrel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The first IPv4 address, else the first one: hosts that publish both are most often reached
// over IPv4 by the rest of the fleet.
const std::string& preferIPv4(const std::vector<std::string>& ips) {
  // A ':' marks IPv6 text. The returned reference points into `ips`, which Dial and listenOnce
  // keep alive for as long as they use it.
  for (const std::string& ip : ips)
    if (ip.find(':') == std::string::npos) return ip;
  return ips.front();
}

// Elapsed time is shown to one decimal: pauses of 1499 ms and 800 ms add up to 2.299 s, which
// prints as "2.3s".
std::string secondsText(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

// Only references to the clock, resolver and random source are stored, so all three must outlive
// the Network.
Network::Network(Clock& clock, Resolver& resolver, Random& random, InterfaceLister interfaces)
    : clock_(clock), resolver_(resolver), random_(random), interfaces_(std::move(interfaces)) {}

int64_t Network::nowSeconds() {
  return duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// For example, with last = 0 and now = 600, a sweep is due. When several callers race, only the
// one whose compare-and-swap succeeds gets true, and the others skip the sweep.
bool Network::sweepDue(std::atomic<int64_t>& last, int64_t now) {
  int64_t seen = last.load();
  return now - seen >= kSweepInterval && last.compare_exchange_strong(seen, now);
}

void Network::sweepForward(int64_t now) {
  MutexLock lock(forward_mu_);
  // The comparison is strict, so an entry exactly 3600 s old survives a sweep and one 3601 s old
  // is removed.
  std::erase_if(forward_,
                [&](const auto& kv) { return now - kv.second.created > kForwardLifetime; });
}

void Network::forgetForward(const std::string& host) {
  MutexLock lock(forward_mu_);
  forward_.erase(host);
}

int64_t Network::jitterIn(int64_t n) { return n <= 0 ? 0 : random_.Uniform(n); }

Result<DialResult> Network::Dial(std::stop_token stop, const std::string& host, uint16_t port) {
  TraceScope trace;
  int64_t now = nowSeconds();
  // Pruning happens only here, so a stale entry can be used until the next sweep is due.
  if (sweepDue(forward_swept_, now)) sweepForward(now);
  // A remembered address is used whatever its age; only a sweep or a failure drops it.
  std::string target = host;
  {
    MutexLock lock(forward_mu_);
    // The remembered address, not the host name, is what gets resolved.
    if (auto it = forward_.find(host); it != forward_.end()) target = it->second.ip;
  }
  Result<std::vector<std::string>> ips = resolver_.Resolve(target, kResolveTimeout);
  if (!ips.has_value()) {
    // A resolution failure drops the remembered address and returns at once, with no log line and
    // no pause.
    forgetForward(host);
    return ips.error();
  }
  const std::string& ip = preferIPv4(*ips);

  auto begin = clock_.Now();
  std::optional<Error> last;
  for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
    // The first attempt runs immediately. SleepFor returns false when `stop` is requested, which
    // ends the dial with kStopped even though the first attempt has already been made.
    if (attempt > 0 && !clock_.SleepFor(milliseconds(jitterIn(kDialPauseMs)), stop)) {
      return Error(std::string(kStopped), ErrorKind::kStopped);
    }
    auto start = clock_.Now();
    Result<TcpConnection> conn = ConnectTcp(ip, port, kConnectTimeout);
    if (conn.has_value()) {
      auto took = duration_cast<std::chrono::microseconds>(clock_.Now() - start);
      {
        MutexLock lock(forward_mu_);
        // Stores the address actually connected to, stamped with the current time, so each success
        // renews the entry.
        forward_[host] = DnsEntry{conn->remote.ip, nowSeconds()};
      }
      // The time measured covers only the successful attempt, not the earlier failures or pauses.
      return DialResult{std::move(*conn), took};
    }
    last = conn.error();
  }
  msgLine({"Could not connect to ", host, ":", port, " after ", secondsText(clock_.Now() - begin),
           ": ", *last});
  // After three failures the next Dial resolves the host afresh.
  forgetForward(host);
  return *last;
}

Result<TcpListener> Network::listenOnce(const std::string& host, uint16_t port) {
  // An empty host binds all interfaces without asking the resolver.
  if (host.empty()) return ListenTcp("", port);
  Result<std::vector<std::string>> ips = resolver_.Resolve(host, kResolveTimeout);
  if (!ips.has_value()) return ips.error();
  return ListenTcp(preferIPv4(*ips), port);
}

Result<std::vector<TcpListener>> Network::ListenAll(std::stop_token stop, const std::string& host,
                                                    uint16_t port) {
  Result<TcpListener> first = Listen(stop, host, port);
  if (!first) return first.error();
  std::vector<std::string> bound = {first->local.ip};
  std::vector<TcpListener> out;
  out.push_back(std::move(*first));
  if (host.empty()) return out;  // all interfaces already
  Result<std::vector<std::string>> ips = resolver_.Resolve(host, kResolveTimeout);
  // If the second resolution fails, the first listener alone is returned.
  if (!ips) return out;
  for (const std::string& ip : *ips) {
    if (std::find(bound.begin(), bound.end(), ip) != bound.end()) continue;
    // Another family is a bonus: a host without IPv6 loopback still serves on the first.
    if (Result<TcpListener> l = ListenTcp(ip, out[0].local.port)) {
      bound.push_back(ip);
      out.push_back(std::move(*l));
    }
  }
  return out;
}

// The pauses run 1, 2, 4, 8, 16, 32, 64 s and then stay at 64 s, because doubling stops once the
// pause is no longer below 60 s.
Result<TcpListener> Network::Listen(std::stop_token stop, const std::string& host, uint16_t port) {
  TraceScope trace;
  milliseconds pause = kListenFirstPause;
  for (;;) {
    Result<TcpListener> listener = listenOnce(host, port);
    if (listener.has_value()) return listener;
    // A stop is checked before logging, so a stopped Listen adds no retry line.
    if (stop.stop_requested()) return Error(std::string(kStopped), ErrorKind::kStopped);
    msgLine({"Could not listen on port ", port, ", retrying"});
    if (!clock_.SleepFor(pause, stop)) return Error(std::string(kStopped), ErrorKind::kStopped);
    if (pause < kListenPauseCap) pause *= 2;
  }
}

}  // namespace hivrel
