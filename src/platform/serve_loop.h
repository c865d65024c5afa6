// The one accept loop of every server (the name, sync, get and put services and the dashboard):
// each accepted connection gets a thread of its own while it holds one of the server's session
// slots. What happens to a connection beyond the slots is the server's choice: a reset without an
// exchange, or a wait in the listen backlog until a session ends. The loop sleeps in one poll on
// its listeners and two event descriptors (stop requested, a session finished), so an idle
// server costs nothing. A fault inside a session ends only that session (recoverPanic). When the
// loop ends, by the caller's stop or a failed accept, every session's waits end at once and the
// loop joins them before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/socket.h"

namespace hivrel {

class Clock;

// A fixed number of session slots, shared by the servers that are given the same object.
class SessionSlots {
 public:
  explicit SessionSlots(int count) : free_(count) {}
  SessionSlots(const SessionSlots&) = delete;
  SessionSlots& operator=(const SessionSlots&) = delete;
  bool AnyFree() const { return free_.load() > 0; }

 private:
  friend class SessionSlot;
  std::atomic<int> free_;
};

// One slot, held for the life of one session. Move-only.
class SessionSlot {
 public:
  // A slot if one is free, without waiting.
  static std::optional<SessionSlot> TryTake(SessionSlots& slots);
  SessionSlot(SessionSlot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
  SessionSlot& operator=(SessionSlot&&) = delete;
  SessionSlot(const SessionSlot&) = delete;
  ~SessionSlot() {
    if (slots_ != nullptr) slots_->free_.fetch_add(1);
  }

 private:
  explicit SessionSlot(SessionSlots* slots) : slots_(slots) {}
  SessionSlots* slots_;
};

enum class WhenFull {
  kReset,          // a connection beyond the slots is reset without an exchange
  kWaitInBacklog,  // the listeners are left alone until one of this loop's sessions ends
};

enum class OnAcceptError {
  kLogAndPause,  // logged after `accept_error`, then a second's pause on the clock
  kEnd,          // the loop ends with the error
};

struct ServeRules {
  std::string label;  // names a session in the log line of a fault
  WhenFull when_full = WhenFull::kReset;
  OnAcceptError on_accept_error = OnAcceptError::kLogAndPause;
  std::string accept_error = "Could not accept connections ";
  // Runs once the loop has stopped accepting and requested the sessions' stop, before it joins
  // them, so a server can mark itself closed while they finish.
  std::function<void()> before_join = nullptr;
};

// One accepted connection as its session sees it.
struct ServedConnection {
  TcpConnection& conn;
  std::stop_token stop;  // requested when the loop ends
  int stop_fd;           // readable once `stop` is requested, for waits in poll
  std::chrono::steady_clock::time_point accepted;  // on the loop's clock
};

using ConnectionHandler = std::function<void(ServedConnection& served)>;

// Serves the connections of `listeners` with `handler` until `stop` (an empty result) or, under
// OnAcceptError::kEnd, until polling or accepting fails (that error); then joins the sessions.
Result<void> ServeConnections(std::span<const TcpListener> listeners, SessionSlots& slots,
                              Clock& clock, std::stop_token stop, const ServeRules& rules,
                              const ConnectionHandler& handler);

}  // namespace hivrel
