// The sync listener: every accepted connection is a session of its own, in one of the
// listener's 32 slots, after the mutual-dial check, the per-address share of the slots and the
// inbound gate.
#include "base/log.h"
#include "config/settings.h"
#include "membership/name_service.h"
#include "membership/sync.h"
#include "net/network.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {

bool inboundGate(const SyncDeps& d, const std::string& ip) {
  if (!d.settings.env().net_gate) return true;
  // A node the name service has just named: its first session is how it proves the key.
  if (d.pending.Holds(ip, d.clock.Now())) return true;
  if (d.store.InboundAllowed(ip, [&](const std::string& a) { return d.net.ConfirmedName(a); })) {
    return true;
  }
  if (DebugEnabled() || d.state.rejectLogAllow(ip, d.clock.Now())) {
    msgLine({"Rejecting connection from unknown host ", ip});
  }
  return false;
}

void ServeSync(const SyncDeps& d, std::span<TcpListener> listeners, std::stop_token stop) {
  TraceScope trace;
  // The slot is taken before the checks below, so at most 32 connections hold a thread.
  ServeListeners(
      listeners, d.state.slots(), d.clock, stop, "sync inbound",
      [&d](TcpConnection& conn, std::stop_token session_stop) {
        if (d.state.OutboundActive(conn.remote.ip)) {
          skipInbound(d, conn);
          return;
        }
        std::optional<SyncState::InboundHold> hold = d.state.HoldInbound(conn.remote.ip);
        if (!hold) {
          DebugLine({"<--", conn.remote.ToString(), "refused:", kInboundPerAddress,
                     "sessions from this address already"});
          return;
        }
        if (!inboundGate(d, conn.remote.ip)) return;
        syncClientAsServer(d, conn, std::move(session_stop));
      },
      "Could not accept connections: ");
}

void SyncFrom(const SyncDeps& d, std::stop_token stop) {
  TraceScope trace;
  Result<TcpListener> listener = d.net.Listen(stop, d.listen_host, d.port);
  if (!listener) {
    if (!stop.stop_requested()) {
      msgLine({"Could not listen on the sync port ", d.port, ": ", listener.error()});
    }
    return;
  }
  ServeSync(d, std::span<TcpListener>(&*listener, 1), stop);
}

}  // namespace hivrel
