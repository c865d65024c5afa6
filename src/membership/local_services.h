// The loopback services (get on 5581, put on 5582) and the runner they share with the name
// service: the serve loop with 32 session slots for the whole process; a connection beyond them
// is reset without an exchange, and a failed accept is logged and retried after a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/serve_loop.h"
#include "platform/socket.h"

namespace hivrel {

class Clock;
class Network;
class Settings;
class Store;
struct WireContext;

inline constexpr uint16_t kGetPort = 5581;
inline constexpr uint16_t kPutPort = 5582;
inline constexpr int kLocalSessionSlots = 32;
inline constexpr std::chrono::seconds kGetSessionDeadline{300};
inline constexpr std::chrono::seconds kPutSessionDeadline{30};

// The process-wide session slots of the local services.
using LocalSlots = SessionSlots;

// One session: the connection and the stop that ends its waits.
using SessionHandler = std::function<void(TcpConnection& conn, std::stop_token stop)>;

// Serves the connections of `listeners` with `handler` until `stop`, then joins the sessions.
// `clock` paces the pause after a failed accept, which is logged after `accept_error`.
void ServeListeners(std::span<TcpListener> listeners, LocalSlots& slots, Clock& clock,
                    std::stop_token stop, const std::string& name, const SessionHandler& handler,
                    std::string_view accept_error = "Could not accept connections ");

// Listens on every address of host:port and serves as ServeListeners does.
void serveLocal(Network& net, LocalSlots& slots, Clock& clock, std::stop_token stop,
                const std::string& host, uint16_t port, const std::string& name,
                const SessionHandler& handler);

struct LocalServiceDeps {
  Network& net;
  LocalSlots& slots;
  WireContext& wire;
  Store& store;
  Settings& settings;
  Clock& clock;
};

void GetService(const LocalServiceDeps& deps, std::stop_token stop);
void PutService(const LocalServiceDeps& deps, std::stop_token stop);
// The services' sessions on listeners the caller holds (tests serve on any port this way).
void ServeGet(const LocalServiceDeps& deps, std::span<TcpListener> listeners, std::stop_token stop);
void ServePut(const LocalServiceDeps& deps, std::span<TcpListener> listeners, std::stop_token stop);

}  // namespace hivrel
