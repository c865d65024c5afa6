// The requester's side of naming: asking the seeder, waiting and retrying, adopting a name,
// re-registration, and the periodic name reconciliation.
#include "membership/naming.h"

#include <algorithm>

#include "base/log.h"
#include "base/panic_guard.h"
#include "config/network_definition.h"
#include "config/settings.h"
#include "membership/own_report.h"
#include "net/hostname.h"
#include "net/network.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "report/report.h"
#include "store/nodeid.h"
#include "store/store.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Result<DialResult> dialSeeder(Network& net, std::stop_token stop, const std::string& host,
                              uint16_t port) {
  if (host.empty()) return Error("not configured");
  return net.Dial(std::move(stop), host, port);
}

}  // namespace

Naming::Naming(NamingDeps deps) : d_(std::move(deps)) {}

NameAnswer Naming::GetNameFromSeeder(std::stop_token stop) {
  TraceScope trace;
  const NetworkDefinition& seeder = d_.network;
  Result<DialResult> dialed = dialSeeder(d_.net, stop, seeder.seeder_name, d_.name_port);
  if (!dialed) {
    msgLine(
        {"Could not reach the seeder by its host name", seeder.seeder_name + ":", dialed.error()});
    dialed = dialSeeder(d_.net, stop, seeder.seeder_addr, d_.name_port);
    if (!dialed) {
      msgLine(
          {"Could not reach the seeder by its address", seeder.seeder_addr + ":", dialed.error()});
      return {};
    }
  }
  TcpConnection& conn = dialed->conn;
  // The interface that reaches the seeder gives the node identity.
  d_.node_id.NoteLocalAddr(conn.local.ToString());
  Peer peer(d_.settings.MyID(), conn, d_.wire, std::move(stop));
  peer.SetDeadline(kNameDeadline);
  NameAnswer answer = peer.GetName(d_.store);
  if (answer.name.empty()) {
    msgLine({"Could not get my name from ", seeder.seeder_name});
    return {};
  }
  if (!UsableIdentity(answer.name)) {
    msgLine({"Seeder has no name for us yet (answered ", answer.name, "), retrying"});
    return {};
  }
  return answer;
}

seconds Naming::SeederWaitFromEnv() const { return seconds(d_.settings.env().seeder_wait); }

NameAnswer Naming::WaitForSeederName(seconds duration, std::stop_token stop) {
  TraceScope trace;
  if (duration <= seconds(0)) return GetNameFromSeeder(stop);
  const auto deadline = d_.clock.Now() + duration;
  while (true) {
    NameAnswer answer = GetNameFromSeeder(stop);
    if (!answer.name.empty()) return answer;
    auto left = std::chrono::ceil<milliseconds>(deadline - d_.clock.Now());
    if (left <= milliseconds(0)) return {};
    msgLine({"Waiting for seeder name (check the firewall approval prompt); retrying"});
    milliseconds pause = kSeederWaitPause + seconds(d_.net.jitterIn(kSeederWaitJitterSeconds));
    if (!d_.clock.SleepFor(std::min(pause, left), stop)) return {};
  }
}

milliseconds Naming::retryNameDelay(int attempt) {
  milliseconds base = kRetryNameBase;
  for (int k = 0; k < attempt && base < kRetryNameCap; ++k) base *= 2;
  base = std::min<milliseconds>(base, kRetryNameCap);
  milliseconds half = base / 2;
  return half + milliseconds(d_.net.jitterIn(half.count() + 1));
}

void Naming::RetryName(std::stop_token stop) {
  TraceScope trace;
  for (int attempt = 0;; ++attempt) {
    NameAnswer answer = GetNameFromSeeder(stop);
    if (!answer.name.empty()) {
      applyResolvedName(answer);
      return;
    }
    if (!d_.clock.SleepFor(retryNameDelay(attempt), stop)) return;
  }
}

void Naming::applyResolvedName(const NameAnswer& answer) {
  TraceScope trace;
  const std::string& name = answer.name;
  if (!UsableIdentity(name)) {
    msgLine({"Ignoring unusable seeder name ", name, ", retrying"});
    return;
  }
  const std::string old = d_.settings.MyID();
  if (name == old) return;
  // The old key goes before the aliases are bound: once both names share the local
  // addresses, the store folds a short name into its full form, and removing the old name
  // would remove the new one.
  LoadedEntry own = d_.store.LoadCanonical(old);
  if (own.key == old) d_.store.Remove(old);
  BindSelfName(d_.net, d_.store, name, old, answer.observed);
  if (own.found && !own.zblob.empty()) d_.store.StoreMonotonic(name, own.zblob);
  d_.settings.SetMyID(name);
  // The short and the full form of one host name are one host to every store that has seen
  // them share an address (the seeder always has): a removal of the old form would land on
  // the new one there. Such a rename leaves no record; the old form folds into the new.
  if (ShortHostname(old) != ShortHostname(name) && d_.store.removalCanon(old) == old) {
    d_.store.RemoveRecord(old, "rename", "renamed to " + name);
  }
  msgLine({"Resolved name: ", old, " -> ", name});
}

seconds Naming::reregInterval() const {
  return seconds(std::max<int64_t>(d_.settings.env().rereg_interval, 0));
}

seconds Naming::ReregCooldown() {
  seconds interval = reregInterval();
  if (interval <= seconds(0)) return seconds(0);
  return interval + seconds(d_.net.jitterIn(interval.count() + 1));
}

bool Naming::maybeReregisterWithSeeder() {
  if (d_.settings.Seeder() || reregInterval() <= seconds(0)) return false;
  const auto now = d_.clock.Now();
  {
    MutexLock lock(rereg_mu_);
    // One re-registration at a time: a slow seeder must not pile up tasks.
    if (now < rereg_next_ || reregisteringLocked()) return false;
  }
  const seconds cooldown = ReregCooldown();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(rereg_mu_);
    rereg_next_ = now + cooldown;
    rereg_done_ = done;
  }
  d_.start_task("reregistration", [this, done](std::stop_token st) {
    recoverPanic("reregistration", [&] { reregisterWithSeeder(st); });
    *done = true;
  });
  return true;
}

void Naming::reregisterWithSeeder(std::stop_token stop) {
  TraceScope trace;
  NameAnswer answer = GetNameFromSeeder(stop);
  if (!answer.name.empty()) applyResolvedName(answer);
}

bool Naming::reregistering() {
  MutexLock lock(rereg_mu_);
  return reregisteringLocked();
}

bool Naming::reregisteringLocked() { return rereg_done_ != nullptr && !rereg_done_->load(); }

}  // namespace hivrel
