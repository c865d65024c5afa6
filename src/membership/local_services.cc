/*
 * Runs the loopback get and put services, along with the accept loop they share with the name
 * service. serveLocal opens listeners on every address of a host and port and passes them to
 * ServeListeners. ServeListeners drives ServeConnections with rules that reset a connection when
 * no session slot is free, and that log and pause after a failed accept. GetService and PutService
 * use the fixed ports, while ServeGet and ServePut serve listeners the caller holds. All four
 * build their sessions through exchangeHandler, which wraps each connection in a Peer under its
 * own deadline and runs one store exchange.
 */
#include "membership/local_services.h"

#include <vector>

#include "base/log.h"
#include "config/settings.h"
#include "net/network.h"
#include "platform/clock.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

namespace hivrel {

void ServeListeners(std::span<TcpListener> listeners, LocalSlots& slots, Clock& clock,
                    std::stop_token stop, const std::string& name, const SessionHandler& handler,
                    std::string_view accept_error) {
  // Every caller shares these rules; only the label, such as "get session", and the accept-error
  // text vary.
  const ServeRules rules{.label = name + " session",
                         .when_full = WhenFull::kReset,
                         .on_accept_error = OnAcceptError::kLogAndPause,
                         .accept_error = std::string(accept_error)};
  // Accept failures are logged and retried, so only the stop ends the loop.
  (void)ServeConnections(listeners, slots, clock, stop, rules,
                         [&handler](ServedConnection& s) { handler(s.conn, s.stop); });
}

void serveLocal(Network& net, LocalSlots& slots, Clock& clock, std::stop_token stop,
                const std::string& host, uint16_t port, const std::string& name,
                const SessionHandler& handler) {
  TraceScope trace;
  Result<std::vector<TcpListener>> listeners = net.ListenAll(stop, host, port);
  if (!listeners) {
    // When a stop has already been requested, the failure returns quietly, without a log line.
    if (!stop.stop_requested()) {
      msgLine({"Could not listen on ", name, " port ", port, ": ", listeners.error()});
    }
    return;
  }
  ServeListeners(*listeners, slots, clock, stop, name, handler);
}

namespace {

// One local exchange per session, each under its own deadline.
SessionHandler exchangeHandler(const LocalServiceDeps& d, std::chrono::seconds deadline,
                               std::function<void(Peer&)> exchange) {
  // The lambda captures d by reference, so the deps must outlive every session the handler runs.
  // The deadline is copied and the exchange moved into the closure.
  return [&d, deadline, exchange = std::move(exchange)](TcpConnection& conn, std::stop_token stop) {
    // The session's stop token goes to the Peer, so a stop ends its waits before the deadline
    // does.
    Peer peer(d.settings.MyID(), conn, d.wire, std::move(stop));
    peer.SetDeadline(deadline);
    exchange(peer);
  };
}

SessionHandler getHandler(const LocalServiceDeps& d) {
  // Get sessions run under 300 s and put sessions under 30 s.
  return exchangeHandler(d, kGetSessionDeadline, [&d](Peer& peer) { GetBlob(peer, d.store); });
}

SessionHandler putHandler(const LocalServiceDeps& d) {
  return exchangeHandler(d, kPutSessionDeadline,
                         [&d](Peer& peer) { PutBlob(peer, d.store, d.clock.UnixSeconds()); });
}

}  // namespace

void GetService(const LocalServiceDeps& d, std::stop_token stop) {
  TraceScope trace;
  // The host is the name localhost, which may resolve to several addresses; serveLocal listens on
  // each of them.
  serveLocal(d.net, d.slots, d.clock, stop, "localhost", kGetPort, "get", getHandler(d));
}

void PutService(const LocalServiceDeps& d, std::stop_token stop) {
  TraceScope trace;
  serveLocal(d.net, d.slots, d.clock, stop, "localhost", kPutPort, "put", putHandler(d));
}

void ServeGet(const LocalServiceDeps& d, std::span<TcpListener> listeners, std::stop_token stop) {
  ServeListeners(listeners, d.slots, d.clock, stop, "get", getHandler(d));
}

void ServePut(const LocalServiceDeps& d, std::span<TcpListener> listeners, std::stop_token stop) {
  ServeListeners(listeners, d.slots, d.clock, stop, "put", putHandler(d));
}

}  // namespace hivrel
