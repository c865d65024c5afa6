// The seeder's side of naming: the name service and its admission throttle.
#include "base/ip_text.h"
#include "base/log.h"
#include "config/settings.h"
#include "membership/naming.h"
#include "net/network.h"
#include "platform/clock.h"
#include "store/store.h"

namespace hivrel {

bool NameThrottle::nameAdmit(const std::string& ip, TimePoint now) {
  MutexLock lock(mu_);
  auto last = admitted_.find(ip);
  if (last != admitted_.end() && now - last->second < kAdmitInterval) return false;
  if (now - window_start_ >= kAdmitInterval) {
    window_start_ = now;
    window_count_ = 0;
  }
  if (window_count_ >= kAdmitsPerWindow) return false;
  admitted_[ip] = now;
  ++window_count_;
  if (admitted_.size() > kAdmitPruneAbove) {
    std::erase_if(admitted_, [&](const auto& kv) { return now - kv.second > kAdmitInterval; });
  }
  return true;
}

size_t NameThrottle::size() {
  MutexLock lock(mu_);
  return admitted_.size();
}

SessionHandler Naming::nameHandler() {
  return [this](TcpConnection& conn, std::stop_token st) { sendName(conn, std::move(st)); };
}

void Naming::NameService(std::stop_token stop) {
  TraceScope trace;
  serveLocal(d_.net, d_.slots, d_.clock, stop, "", d_.name_port, "name", nameHandler());
}

void Naming::ServeName(std::span<TcpListener> listeners, std::stop_token stop) {
  ServeListeners(listeners, d_.slots, d_.clock, stop, "name", nameHandler());
}

bool Naming::mayRegister(const std::string& name, const std::string& ip) {
  bool is_new = name != ip && !isIPLiteral(name) && !d_.store.IsHost(name);
  if (!is_new || d_.store.IsMinimal(name)) return true;
  return throttle_.nameAdmit(ip, d_.clock.Now());
}

void Naming::sendName(TcpConnection& conn, std::stop_token stop) {
  TraceScope trace;
  Peer peer(d_.settings.MyID(), conn, d_.wire, std::move(stop));
  peer.SetDeadline(kNameDeadline);
  const std::string ip = peer.RemoteIP();
  // Anyone may connect, as often as it likes: a requester's request and send-failure lines are
  // limited per address.
  const bool logged = DebugEnabled() || request_log_.Allow(ip, d_.clock.Now());
  if (logged) msgLine({"Got a name request from ", peer.RemoteAddr()});
  // One reverse lookup serves both the decision and the answer.
  const std::string name = d_.net.LookupName(ip);
  Peer::NameLookup answer = [&name](const std::string&) { return name; };
  Result<void> sent;
  if (mayRegister(name, ip)) {
    sent = peer.SendName(d_.store, answer);
  } else {
    msgLine({"Throttling name admission for ", name, " from ", peer.RemoteAddr()});
    sent = peer.SendNameNoAdd(d_.store, answer);
  }
  if (!sent && logged) msgLine({"Could not send name: ", sent.error()});
}

}  // namespace hivrel
