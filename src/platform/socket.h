// TCP sockets, concrete and tested on loopback: an owning descriptor, connect with a time
// limit, listen and accept. Every socket is close-on-exec and non-blocking, listeners too:
// reads and writes go through deadline_io.h, which bounds each of them with poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hivrel {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes `fd` with a reset rather than an orderly end of stream, so the other side cannot
// mistake the close for a completed exchange.
void CloseWithReset(UniqueFd& fd);

// "host:port"; a host containing ":" (IPv6) goes in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// One end of a TCP connection: an address text (IPv4 dotted quad, IPv6 without brackets; an
// IPv4-mapped IPv6 address is given as IPv4) and a port.
struct SocketAddress {
  std::string ip;
  uint16_t port = 0;
  // JoinHostPort of ip and port.
  std::string ToString() const;
};

struct TcpConnection {
  UniqueFd fd;
  SocketAddress local;
  SocketAddress remote;
};

// Connects to address text `ip` (no names) within `timeout`. Errors read
// "connect <ip:port>: <reason>".
Result<TcpConnection> ConnectTcp(const std::string& ip, uint16_t port,
                                 std::chrono::milliseconds timeout);

struct TcpListener {
  UniqueFd fd;
  SocketAddress local;  // port 0 asked for is resolved here to the port given

  // Waits for the next connection.
  Result<TcpConnection> Accept() const;
  // The next pending connection, or empty when none is waiting.
  Result<std::optional<TcpConnection>> TryAccept() const;
};

// Listens on address text `ip`, or on all interfaces (IPv6 and IPv4) when `ip` is empty.
Result<TcpListener> ListenTcp(const std::string& ip, uint16_t port);

}  // namespace hivrel
