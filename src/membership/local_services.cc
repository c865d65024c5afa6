#include "membership/local_services.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/panic_guard.h"
#include "config/settings.h"
#include "net/network.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "wire/local_exchange.h"
#include "wire/peer.h"

namespace hivrel {
namespace {

// One session thread; `done` lets the runner join it once it has finished.
struct Session {
  std::atomic<bool> done{false};
  std::jthread thread;
};

void signalFd(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

}  // namespace

std::optional<SessionSlot> SessionSlot::TryTake(LocalSlots& slots) {
  if (!slots.try_acquire()) return std::nullopt;
  return SessionSlot(&slots);
}

void ServeListeners(std::span<TcpListener> listeners, LocalSlots& slots, Clock& clock,
                    std::stop_token stop, const std::string& name, const SessionHandler& handler,
                    std::string_view accept_error) {
  TraceScope trace;
  StopSignal stopped(stop);
  UniqueFd finished(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::list<Session> sessions;
  std::vector<pollfd> fds;
  for (const TcpListener& l : listeners) fds.push_back({l.fd.get(), POLLIN, 0});
  fds.push_back({finished.get(), POLLIN, 0});
  fds.push_back({stopped.fd(), POLLIN, 0});
  const std::string label = name + " session";

  while (!stop.stop_requested()) {
    for (pollfd& p : fds) p.revents = 0;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      msgLine({accept_error, std::strerror(errno)});
      clock.SleepFor(std::chrono::seconds(1), stop);
      continue;
    }
    if (fds[listeners.size()].revents != 0) {
      drainFd(finished.get());
      sessions.remove_if([](Session& s) { return s.done.load(); });  // joins finished threads
    }
    for (size_t i = 0; i < listeners.size() && !stop.stop_requested(); ++i) {
      if (fds[i].revents == 0) continue;
      Result<std::optional<TcpConnection>> conn = listeners[i].TryAccept();
      if (!conn) {
        msgLine({accept_error, conn.error()});
        clock.SleepFor(std::chrono::seconds(1), stop);
        continue;
      }
      if (!conn->has_value()) continue;
      std::optional<SessionSlot> slot = SessionSlot::TryTake(slots);
      if (!slot) {
        // Every slot is busy: a reset tells the client its request was not taken.
        CloseWithReset((*conn)->fd);
        continue;
      }
      Session& session = sessions.emplace_back();
      session.thread =
          std::jthread([&handler, &session, &label, stop, done_fd = finished.get(),
                        owned = std::make_shared<TcpConnection>(std::move(**conn)),
                        held = std::make_shared<SessionSlot>(std::move(*slot))]() mutable {
            recoverPanic(label, [&] { handler(*owned, stop); });
            owned.reset();  // closes the connection before the slot is given back
            held.reset();
            session.done = true;
            signalFd(done_fd);
          });
    }
  }
  sessions.clear();  // every session has seen the stop; join them
}

void serveLocal(Network& net, LocalSlots& slots, Clock& clock, std::stop_token stop,
                const std::string& host, uint16_t port, const std::string& name,
                const SessionHandler& handler) {
  TraceScope trace;
  Result<std::vector<TcpListener>> listeners = net.ListenAll(stop, host, port);
  if (!listeners) {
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
  return [&d, deadline, exchange = std::move(exchange)](TcpConnection& conn, std::stop_token stop) {
    Peer peer(d.settings.MyID(), conn, d.wire, std::move(stop));
    peer.SetDeadline(deadline);
    exchange(peer);
  };
}

SessionHandler getHandler(const LocalServiceDeps& d) {
  return exchangeHandler(d, kGetSessionDeadline, [&d](Peer& peer) { GetBlob(peer, d.store); });
}

SessionHandler putHandler(const LocalServiceDeps& d) {
  return exchangeHandler(d, kPutSessionDeadline,
                         [&d](Peer& peer) { PutBlob(peer, d.store, d.clock.UnixSeconds()); });
}

}  // namespace

void GetService(const LocalServiceDeps& d, std::stop_token stop) {
  TraceScope trace;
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
