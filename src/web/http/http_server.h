// The dashboard's connections. The HTTP library parses requests, routes them and writes the
// replies; the sockets, their threads and every wait are ours, so each wait ends by a deadline
// or the server's stop. One thread per connection, at most 256 at once; further
// connections wait in the listen backlog until one ends. A connection serves its requests one
// after another (keep-alive). Each read waits at most `read`, and while a request's line and
// headers arrive, no later than its header deadline: `header` after the connection was accepted
// for its first request, `header` after the first byte of each later one; so a client that
// trickles its headers ties up its own connection only, and for `header` at most. Between
// requests a connection may idle for `idle`.
//
// Thread safety: Serve runs on one thread; handlers run on the connection threads at once.
#pragma once

#include <chrono>
#include <stop_token>

#include <httplib.h>

#include "base/result.h"
#include "platform/serve_loop.h"
#include "platform/socket.h"

namespace hivrel {

class Clock;

inline constexpr uint16_t kWebPort = 5580;
inline constexpr size_t kMaxConnections = 256;

struct ServerLimits {
  std::chrono::milliseconds header{10'000};  // request line and headers of one request
  std::chrono::milliseconds idle{60'000};    // wait for the next request on a connection
  std::chrono::milliseconds read{10'000};    // each read
  std::chrono::milliseconds write{60'000};   // each write, so a big reply may take its time
  size_t connections = kMaxConnections;      // served at once
};

class DashServer : public httplib::Server {
 public:
  explicit DashServer(Clock& clock, ServerLimits limits = {});

  // Accepts and serves connections until `stop`, then ends every connection's waits and joins
  // their threads. An error when accepting fails (the connections are ended the same way).
  Result<void> Serve(const TcpListener& listener, std::stop_token stop);
  // Serves the requests of one connection until it ends, idles out, misses a deadline or
  // `stop_fd` becomes readable. `accepted` starts the first request's header deadline.
  void ServeConnection(TcpConnection& conn, std::chrono::steady_clock::time_point accepted,
                       int stop_fd);

 private:
  Clock& clock_;
  ServerLimits limits_;
  SessionSlots slots_{static_cast<int>(limits_.connections)};
};

// Ends the connection after this reply: its request left a body unread or broken off, or its
// handler faulted. Works on the connection thread of a DashServer; elsewhere only the reply's
// "Connection: close" header says so.
void closeAfterReply(httplib::Response& res);

}  // namespace hivrel
