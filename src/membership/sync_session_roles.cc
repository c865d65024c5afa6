// The two sides of one sync session and the inbound round-trip sample.
#include <chrono>
#include <functional>

#include "base/ip_text.h"
#include "base/log.h"
#include "base/panic_guard.h"
#include "config/settings.h"
#include "latency/rtt_table.h"
#include "membership/name_service.h"
#include "membership/sync.h"
#include "membership/sync_totals.h"
#include "net/network.h"
#include "store/store.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace hivrel {
namespace {

// Adds what the session moved to the process totals when it ends, however it ends.
class SessionTotals {
 public:
  SessionTotals(SyncCounters& counters, const Peer& peer) : counters_(counters), peer_(peer) {}
  ~SessionTotals() {
    const Peer::Traffic& t = peer_.traffic();
    counters_.AddSession(t.sentBlobs, t.sentBytes, t.recvBlobs, t.recvBytes);
  }
  SessionTotals(const SessionTotals&) = delete;
  SessionTotals& operator=(const SessionTotals&) = delete;

 private:
  SyncCounters& counters_;
  const Peer& peer_;
};

// One side's session: the debug line, a Peer under the session deadline, the totals and the
// fault guard around `steps`; the connection is closed on every way out.
void runSession(const SyncDeps& d, TcpConnection& conn, std::stop_token stop,
                std::string_view label, std::string_view arrow,
                const std::function<void(Peer&, const SessionRules&)>& steps) {
  recoverPanic(label, [&] {
    DebugLine({arrow, conn.remote.ToString()});
    Peer peer(d.settings.MyID(), conn, d.wire, std::move(stop));
    SessionTotals totals(d.counters, peer);
    peer.SetDeadline(kSyncSessionDeadline);
    steps(peer, SessionRules::From(d.settings));
  });
  conn.fd.reset();
}

// The peer's first frame passed its signature check: a name the name service gave its address
// is now registered.
void provedKey(const SyncDeps& d, const std::string& ip) {
  d.pending.Confirm(ip, d.clock.Now(), d.store);
}

}  // namespace

void skipInbound(const SyncDeps& d, TcpConnection& conn) {
  DebugLine({"<--", conn.remote.ToString(), "skipped (outbound active)"});
  d.state.recordSkippedInbound(conn.remote.ip, d.clock.Now());
  conn.fd.reset();
}

bool syncServerAsClient(const SyncDeps& d, TcpConnection& conn, std::stop_token stop) {
  bool ok = false;
  runSession(d, conn, std::move(stop), "sync outbound session", "-->",
             [&](Peer& peer, const SessionRules& rules) {
               if (SendVersionHosts(peer, d.store) != 0 || RequestedHosts(peer) != 0) return;
               provedKey(d, conn.remote.ip);
               ok = SendHostEntries(peer, d.store, rules) == 0 &&
                    ReadHostEntries(peer, d.store, rules) == 0;
             });
  return ok;
}

void syncClientAsServer(const SyncDeps& d, TcpConnection& conn, std::stop_token stop) {
  // Our own outbound session to this address may have started since the connection came in.
  if (d.state.OutboundActive(conn.remote.ip)) {
    skipInbound(d, conn);
    return;
  }
  runSession(d, conn, std::move(stop), "sync inbound session", "<--",
             [&](Peer& peer, const SessionRules& rules) {
               peer.AwaitFirstFrame(kFirstFrameWait);
               if (ReadVersionHosts(peer, d.store, rules) != 0) return;
               provedKey(d, conn.remote.ip);
               PopulateSendhostsIfRemoteEmpty(peer, d.store);
               if (RequestHosts(peer) != 0) return;
               peer.MarkReqFlushed();
               if (ReadHostEntries(peer, d.store, rules) != 0) return;
               if (SendHostEntries(peer, d.store, rules) != 0) return;
               recordInboundRTT(d, conn.remote.ip, peer);
             });
}

void recordInboundRTT(const SyncDeps& d, const std::string& ip, const Peer& peer) {
  if (!d.settings.env().rtt_inbound) return;
  const Peer::TimePoint flushed = peer.ReqFlushedAt();
  const Peer::TimePoint first = peer.FirstHeaderAt();
  if (flushed == Peer::TimePoint{} || first == Peer::TimePoint{} || first < flushed) return;
  std::string name = InboundPeerName(
      ip, [&](const std::string& a) { return d.store.HostForIP(a); },
      [&](const std::string& a) { return d.net.LookupName(a); },
      [&](const std::string& n) { return isRTTMeasurable(d.store, n); }, d.settings.MyID());
  if (name.empty()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(first - flushed);
  d.rtt.RecordRTTInbound(name, static_cast<double>(us.count()));
}

std::string InboundPeerName(const std::string& ip,
                            const std::function<std::string(const std::string&)>& hostForIP,
                            const std::function<std::string(const std::string&)>& lookupName,
                            const std::function<bool(const std::string&)>& isMeasurable,
                            const std::string& self) {
  if (!isIPLiteral(ip) || isLoopbackIP(ip)) return "";
  std::string name = hostForIP(ip);
  if (name.empty()) name = lookupName(ip);
  if (name.empty() || name == self || name.substr(0, name.find('.')) == self) return "";
  return isMeasurable(name) ? name : "";
}

bool isRTTMeasurable(Store& store, const std::string& name) {
  return store.IsHost(name) || store.IsMinimal(name);
}

}  // namespace hivrel
