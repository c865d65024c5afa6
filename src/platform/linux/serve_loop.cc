#include "platform/serve_loop.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/panic_guard.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"

namespace hivrel {
namespace {

// One session thread; `done` lets the loop join it once it has finished.
struct Session {
  std::atomic<bool> done{false};
  std::jthread thread;
};

}  // namespace

std::optional<SessionSlot> SessionSlot::TryTake(SessionSlots& slots) {
  int free = slots.free_.load();
  while (free > 0 && !slots.free_.compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) return std::nullopt;
  return SessionSlot(&slots);
}

Result<void> ServeConnections(std::span<const TcpListener> listeners, SessionSlots& slots,
                              Clock& clock, std::stop_token stop, const ServeRules& rules,
                              const ConnectionHandler& handler) {
  TraceScope trace;
  // The sessions end with the loop: at the caller's stop or when accepting fails.
  std::stop_source serving;
  std::stop_callback forward(stop, [&serving] { serving.request_stop(); });
  StopSignal stopped(serving.get_token());
  UniqueFd finished(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::list<Session> sessions;
  std::vector<pollfd> fds;
  for (const TcpListener& l : listeners) fds.push_back({l.fd.get(), POLLIN, 0});
  fds.push_back({finished.get(), POLLIN, 0});
  fds.push_back({stopped.fd(), POLLIN, 0});
  const size_t finished_at = listeners.size();
  const bool pause_on_error = rules.on_accept_error == OnAcceptError::kLogAndPause;
  Result<void> outcome;

  while (!serving.stop_requested()) {
    // Waiting in the backlog: at the bound, the listeners are left alone until a session ends.
    const short accepting =
        rules.when_full == WhenFull::kWaitInBacklog && !slots.AnyFree() ? 0 : POLLIN;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].events = i < finished_at ? accepting : POLLIN;
      fds[i].revents = 0;
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      if (!pause_on_error) {
        outcome = Error(std::string("poll: ") + std::strerror(errno), ErrorKind::kIo);
        break;
      }
      msgLine({rules.accept_error, std::strerror(errno)});
      clock.SleepFor(std::chrono::seconds(1), stop);
      continue;
    }
    if (fds[finished_at].revents != 0) {
      DrainFd(finished.get());
      sessions.remove_if([](Session& s) { return s.done.load(); });  // joins finished threads
    }
    for (size_t i = 0; i < listeners.size() && !serving.stop_requested(); ++i) {
      if (fds[i].revents == 0) continue;
      Result<std::optional<TcpConnection>> conn = listeners[i].TryAccept();
      if (!conn) {
        if (!pause_on_error) {
          outcome = conn.error();
          serving.request_stop();
          break;
        }
        msgLine({rules.accept_error, conn.error()});
        clock.SleepFor(std::chrono::seconds(1), stop);
        continue;
      }
      if (!conn->has_value()) continue;
      const auto accepted = clock.Now();
      std::optional<SessionSlot> slot = SessionSlot::TryTake(slots);
      if (!slot) {
        // Every slot is busy: a reset tells the client its request was not taken.
        CloseWithReset((*conn)->fd);
        continue;
      }
      Session& session = sessions.emplace_back();
      session.thread = std::jthread(
          [&handler, &session, &rules, accepted, stop = serving.get_token(), stop_fd = stopped.fd(),
           done_fd = finished.get(), owned = std::make_shared<TcpConnection>(std::move(**conn)),
           held = std::make_shared<SessionSlot>(std::move(*slot))]() mutable {
            ServedConnection served{
                .conn = *owned, .stop = stop, .stop_fd = stop_fd, .accepted = accepted};
            recoverPanic(rules.label, [&] { handler(served); });
            owned.reset();  // closes the connection before the slot is given back
            held.reset();
            session.done = true;
            SignalFd(done_fd);
          });
    }
  }
  serving.request_stop();
  if (rules.before_join) rules.before_join();
  sessions.clear();  // every session has seen the stop; join them
  return outcome;
}

}  // namespace hivrel
