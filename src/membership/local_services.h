// The loopback services (get on 5581, put on 5582) and the runner they share with the name
// service: every accepted connection gets a thread of its own, gated by 32 session slots for
// the whole process; a connection beyond them is closed without an exchange. A fault inside a
// session ends only that session (recoverPanic).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <stop_token>
#include <string>

#include "platform/socket.h"

namespace hivrel {

class Clock;
class Network;
class Settings;
struct WireContext;

inline constexpr uint16_t kGetPort = 5581;
inline constexpr uint16_t kPutPort = 5582;
inline constexpr int kLocalSessionSlots = 32;
inline constexpr std::chrono::seconds kGetSessionDeadline{300};
inline constexpr std::chrono::seconds kPutSessionDeadline{30};

// The process-wide session slots of the local services.
using LocalSlots = std::counting_semaphore<kLocalSessionSlots>;

// Runs `fn`, and if a fault unwinds out of it writes "Panic in <label>: <fault>" with the
// stack and returns normally.
void recoverPanic(const std::string& label, const std::function<void()>& fn);

using SessionHandler = std::function<void(TcpConnection& conn)>;

// Listens on host:port and serves each connection with `handler` until `stop`.
void serveLocal(Network& net, LocalSlots& slots, Clock& clock, std::stop_token stop,
                const std::string& host, uint16_t port, const std::string& name,
                const SessionHandler& handler);

struct LocalServiceDeps {
  Network& net;
  LocalSlots& slots;
  WireContext& wire;
  Settings& settings;
  Clock& clock;
};

void GetService(const LocalServiceDeps& deps, std::stop_token stop);
void PutService(const LocalServiceDeps& deps, std::stop_token stop);

}  // namespace hivrel
