// The outbound side: one session with a host, and the task that schedules them.
#include <chrono>

#include "base/log.h"
#include "latency/rtt_code.h"
#include "latency/rtt_table.h"
#include "membership/sync.h"
#include "membership/sync_scheduler.h"
#include "net/network.h"
#include "platform/clock.h"
#include "store/nodeid.h"
#include "store/store.h"

namespace hivrel {

SyncOutcome syncWith(const SyncDeps& d, const std::string& host, std::stop_token stop) {
  Result<DialResult> dial = d.net.Dial(stop, host, d.port);
  if (!dial) {
    d.rtt.RecordFlap(host, kCodeConnectFailed);
    return SyncOutcome{.error = dial.error()};
  }
  TcpConnection& conn = dial->conn;
  const std::string ip = conn.remote.ip;
  const std::string local_addr = conn.local.ToString();
  SyncState::OutboundMark outbound(d.state, ip);
  d.store.Alias(ip, host);

  if (syncServerAsClient(d, conn, stop)) {
    d.rtt.RecordRTT(host, static_cast<double>(dial->connect_time.count()));
    const bool seeder =
        d.store.IsSeeder(host) || (!d.network.seeder_addr.empty() && host == d.network.seeder_addr);
    if (seeder) d.node_id.NoteLocalAddr(local_addr);
    return SyncOutcome{.dialled = true, .ok = true, .error = {}};
  }
  // The peer closed on us because it was dialling us too and skipped our session, as we
  // skipped its: no failure on either side.
  if (d.state.skippedRecently(ip, d.clock.Now())) {
    return SyncOutcome{.dialled = true, .error = errMutualDialSkipped};
  }
  d.rtt.RecordFlap(host, kCodeSessionFailed);
  return SyncOutcome{.dialled = true, .ok = false, .error = {}};
}

void SyncTo(const SyncDeps& d, std::stop_token stop) {
  TraceScope trace;
  SyncScheduler scheduler(d,
                          [&d, stop](const std::string& host) { return syncWith(d, host, stop); });
  while (!stop.stop_requested()) scheduler.RunCycle(stop);
}

}  // namespace hivrel
