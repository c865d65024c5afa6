/*
 * Answers each name request with the reverse name of the requester's address, and may note that
 * name as pending. sendName does one reverse lookup and asks mayRegister whether the name is new
 * and whether NameThrottle admits it. It then sends the answer, either with a callback into
 * PendingNames::Note or with no note at all. PendingNames::Confirm later turns a still-fresh note
 * into a store alias and host. NameThrottle and PendingNames each guard their own map with their
 * own mutex, and Confirm releases its lock before calling the store.
 */
#include "membership/name_service.h"

#include "base/ip_text.h"
#include "base/log.h"
#include "config/settings.h"
#include "net/network.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {

bool NameThrottle::nameAdmit(const std::string& ip, TimePoint now) {
  MutexLock lock(mu_);
  auto last = admitted_.find(ip);
  // The per-address limit: an address admitted less than 60 s ago is refused without using up a
  // slot in the window.
  if (last != admitted_.end() && now - last->second < kAdmitInterval) return false;
  // The window is fixed, not sliding. It restarts at the first call 60 s or more after its start;
  // for example, start at 0 s, and a call at 61 s resets the count to 0.
  if (now - window_start_ >= kAdmitInterval) {
    window_start_ = now;
    window_count_ = 0;
  }
  // A window refusal records nothing for the address, so the address can try again once the window
  // restarts.
  if (window_count_ >= kAdmitsPerWindow) return false;
  admitted_[ip] = now;
  ++window_count_;
  // Pruning runs only above 4,096 addresses and drops only entries older than 60 s, which can no
  // longer refuse anything.
  if (admitted_.size() > kAdmitPruneAbove) {
    std::erase_if(admitted_, [&](const auto& kv) { return now - kv.second > kAdmitInterval; });
  }
  return true;
}

size_t NameThrottle::size() {
  MutexLock lock(mu_);
  return admitted_.size();
}

void PendingNames::Note(const std::string& ip, const std::string& name, TimePoint now) {
  MutexLock lock(mu_);
  // Expired notes are swept on every call, so the size limit below counts only live ones.
  std::erase_if(given_, [&](const auto& kv) { return now - kv.second.at >= kPendingNameLifetime; });
  // When the map is full a new address is dropped, but an address already held still has its note
  // replaced.
  if (given_.size() >= kPendingNamesMax && !given_.contains(ip)) return;
  given_[ip] = {name, now};
}

bool PendingNames::Holds(const std::string& ip, TimePoint now) {
  MutexLock lock(mu_);
  auto it = given_.find(ip);
  return it != given_.end() && now - it->second.at < kPendingNameLifetime;
}

void PendingNames::Confirm(const std::string& ip, TimePoint now, Store& store) {
  std::string name;
  {
    MutexLock lock(mu_);
    auto it = given_.find(ip);
    if (it == given_.end()) return;
    // An expired note is still erased but yields no name, so nothing is registered for it.
    if (now - it->second.at < kPendingNameLifetime) name = std::move(it->second.name);
    given_.erase(it);
  }
  // The store calls run outside the lock: the alias is set first, then the name is added.
  if (name.empty()) return;
  store.Alias(ip, name);
  store.Add(name);
}

size_t PendingNames::size() {
  MutexLock lock(mu_);
  return given_.size();
}

SessionHandler NameServer::nameHandler() {
  return [this](TcpConnection& conn, std::stop_token st) { sendName(conn, std::move(st)); };
}

void NameServer::NameService(std::stop_token stop) {
  TraceScope trace;
  // The empty host serves the name port on every address, unlike the localhost-only get and put
  // services.
  serveLocal(d_.net, d_.slots, d_.clock, stop, "", d_.name_port, "name", nameHandler());
}

void NameServer::ServeName(std::span<TcpListener> listeners, std::stop_token stop) {
  ServeListeners(listeners, d_.slots, d_.clock, stop, "name", nameHandler());
}

bool NameServer::mayRegister(const std::string& name, const std::string& ip) {
  // A name counts as new only if it differs from the address, is not an address literal and is not
  // yet a host in the store.
  bool is_new = name != ip && !isIPLiteral(name) && !d_.store.IsHost(name);
  // Known names, and new ones the store reports as IsMinimal, bypass the throttle and always
  // register.
  if (!is_new || d_.store.IsMinimal(name)) return true;
  return throttle_.nameAdmit(ip, d_.clock.Now());
}

void NameServer::sendName(TcpConnection& conn, std::stop_token stop) {
  TraceScope trace;
  Peer peer(d_.settings.MyID(), conn, d_.wire, std::move(stop));
  peer.SetDeadline(kNameDeadline);
  const std::string ip = peer.RemoteIP();
  // Anyone may connect, as often as it likes: a requester's request, throttle and send-failure
  // lines are limited per address.
  const bool logged = DebugEnabled() || request_log_.Allow(ip, d_.clock.Now());
  if (logged) msgLine({"Got a name request from ", peer.RemoteAddr()});
  // One reverse lookup serves both the decision and the answer.
  const std::string name = d_.net.LookupName(ip);
  // Both send paths answer with the name already looked up, whatever address they pass in.
  Peer::NameLookup answer = [&name](const std::string&) { return name; };
  Result<void> sent;
  if (mayRegister(name, ip)) {
    // The callback only notes the name as pending; the registration waits for Confirm.
    sent = peer.SendName(answer, [this](const std::string& addr, const std::string& given) {
      pending_.Note(addr, given, d_.clock.Now());
    });
  } else {
    // A refused name stays unregistered, so its requester meets the throttle at every request.
    if (DebugEnabled() || throttle_log_.Allow(ip, d_.clock.Now())) {
      msgLine({"Throttling name admission for ", name, " from ", peer.RemoteAddr()});
    }
    // The requester still gets its answer, but nothing is noted as pending.
    sent = peer.SendNameNoAdd(answer);
  }
  // Send failures share the request's log limit, so a requester that is not logged produces no
  // failure line either.
  if (!sent && logged) msgLine({"Could not send name: ", sent.error()});
}

}  // namespace hivrel
