#include "membership/local_services.h"

#include <execinfo.h>
#include <poll.h>

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <thread>

#include "base/log.h"
#include "config/settings.h"
#include "net/network.h"
#include "platform/clock.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

namespace hivrel {
namespace {

constexpr int kAcceptPollMs = 250;

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) out += std::string(symbols[i]) + "\n";
  free(symbols);
  return out;
}

// One session thread; `done` lets the runner join it once it has finished.
struct Session {
  std::atomic<bool> done{false};
  std::jthread thread;
};

}  // namespace

void recoverPanic(const std::string& label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    msgLine({"Panic in " + label + ": " + e.what() + "\n" + stackTrace()});
  } catch (...) {
    msgLine({"Panic in " + label + ": unknown fault\n" + stackTrace()});
  }
}

void serveLocal(Network& net, LocalSlots& slots, Clock& clock, std::stop_token stop,
                const std::string& host, uint16_t port, const std::string& name,
                const SessionHandler& handler) {
  TraceScope trace;
  Result<TcpListener> listener = net.Listen(stop, host, port);
  if (!listener) {
    if (!stop.stop_requested()) {
      msgLine({"Could not listen on ", name, " port ", port, ": ", listener.error()});
    }
    return;
  }
  std::list<Session> sessions;
  while (!stop.stop_requested()) {
    sessions.remove_if([](Session& s) { return s.done.load(); });  // joins finished threads
    pollfd p{listener->fd.get(), POLLIN, 0};
    if (poll(&p, 1, kAcceptPollMs) <= 0) continue;
    Result<TcpConnection> conn = listener->Accept();
    if (!conn) {
      msgLine({"Could not accept connections ", conn.error()});
      clock.SleepFor(std::chrono::seconds(1), stop);
      continue;
    }
    if (!slots.try_acquire()) continue;  // all slots busy: the connection closes unanswered
    Session& session = sessions.emplace_back();
    auto owned = std::make_shared<TcpConnection>(std::move(*conn));
    session.thread = std::jthread([&slots, &handler, &session, owned, label = name + " session"] {
      recoverPanic(label, [&] { handler(*owned); });
      owned->fd.reset();
      slots.release();
      session.done = true;
    });
  }
}

namespace {

// Serves one local exchange on localhost:port, each session under its own deadline.
void serveExchange(const LocalServiceDeps& d, std::stop_token stop, uint16_t port,
                   const std::string& name, std::chrono::seconds deadline,
                   const std::function<void(Peer&)>& exchange) {
  serveLocal(d.net, d.slots, d.clock, stop, "localhost", port, name, [&](TcpConnection& conn) {
    Peer peer(d.settings.MyID(), conn, d.wire);
    peer.SetDeadline(deadline);
    exchange(peer);
  });
}

}  // namespace

void GetService(const LocalServiceDeps& d, std::stop_token stop) {
  TraceScope trace;
  serveExchange(d, stop, kGetPort, "get", kGetSessionDeadline, [](Peer& peer) { GetBlob(peer); });
}

void PutService(const LocalServiceDeps& d, std::stop_token stop) {
  TraceScope trace;
  serveExchange(d, stop, kPutPort, "put", kPutSessionDeadline,
                [&d](Peer& peer) { PutBlob(peer, d.clock.UnixSeconds()); });
}

}  // namespace hivrel
