// The dashboard's listening loop: the status cache is built before the first request, then the
// server listens on the loopback address that "localhost" names and serves until the node
// stops. It never gives up on its port: a failure to listen or to serve is logged and retried
// after five seconds, and the rest of the node carries on meanwhile.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/web_service.h"

namespace hivrel {
namespace {

constexpr std::chrono::seconds kRetryPause{5};

// The address "localhost" names, IPv4 first (the address clients try first).
Result<std::string> localhostAddress() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int err = getaddrinfo("localhost", nullptr, &hints, &found); err != 0) {
    return Error(std::string("lookup localhost: ") + gai_strerror(err));
  }
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[NI_MAXHOST];
  int err =
      getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  if (err != 0) return Error(std::string("lookup localhost: ") + gai_strerror(err));
  return std::string(text);
}

// Listens and serves until `stop`; an error when either fails.
Result<void> listenAndServe(DashServer& server, std::stop_token stop) {
  Result<std::string> ip = localhostAddress();
  if (!ip) return ip.error();
  Result<TcpListener> listener = ListenTcp(*ip, kWebPort);
  if (!listener) return listener.error();
  return server.Serve(*listener, stop);
}

}  // namespace

void WebService(Dashboard& d, std::stop_token stop) {
  TraceScope trace;
  // The views read a built cache from the first request on.
  d.cache.refreshStats();
  DashServer server(d.deps.clock);
  installHandler(d, server);
  while (!stop.stop_requested()) {
    Result<void> served = listenAndServe(server, stop);
    if (stop.stop_requested()) return;
    if (served) continue;
    msgLine({"Can not serve the screen:", served.error(), ", retrying"});
    if (!d.deps.clock.SleepFor(kRetryPause, stop)) return;
  }
}

}  // namespace hivrel
