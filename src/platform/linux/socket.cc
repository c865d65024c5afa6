/*
 * Opens TCP sockets for listening, connecting and accepting, each non-blocking and close-on-exec,
 * and records both ends of a connection as address text and port. Addresses are parsed and never
 * looked up by name. TryAccept takes one waiting connection without blocking, and Accept blocks in
 * poll around it. System failures become Errors that read "op where: errno text".
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/address_text.h"

namespace hivrel {
namespace {

// Builds the common message: op "connect", where "[::1]:80" and ECONNREFUSED give "connect
// [::1]:80: Connection refused".
Error sysError(std::string_view op, const std::string& where, int err) {
  return Error(std::string(op) + " " + where + ": " + std::strerror(err));
}

// On false, errno still holds the failing call's error, which callers pass to sysError.
bool localAndRemote(int fd, TcpConnection* conn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  conn->local = {SockaddrIPText(reinterpret_cast<sockaddr*>(&ss)),
                 SockaddrPort(reinterpret_cast<sockaddr*>(&ss))};
  // getsockname shrank len to the size of the local address; the peer's address can be larger, so
  // len is reset to the whole buffer.
  len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  conn->remote = {SockaddrIPText(reinterpret_cast<sockaddr*>(&ss)),
                  SockaddrPort(reinterpret_cast<sockaddr*>(&ss))};
  return true;
}

// Waits for a non-blocking connect to finish; 0 or the errno that ended it.
int awaitConnect(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so retries after EINTR do not lengthen it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // POLLOUT only says the connect has ended; SO_ERROR tells whether it succeeded (0) or which
    // errno ended it.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

Result<TcpListener> listenOn(const sockaddr_storage& addr, socklen_t len, const std::string& where,
                             bool dual_stack) {
  UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return sysError("listen", where, errno);
  int one = 1, zero = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Clearing IPV6_V6ONLY lets the "::" socket take IPv4 clients too, as mapped addresses.
  if (dual_stack) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return sysError("listen", where, errno);
  }
  // The address is read back from the kernel, so a request for port 0 reports the port actually
  // chosen.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return sysError("listen", where, errno);
  }
  TcpListener out;
  out.local = {SockaddrIPText(reinterpret_cast<sockaddr*>(&bound)),
               SockaddrPort(reinterpret_cast<sockaddr*>(&bound))};
  out.fd = std::move(fd);
  return out;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void CloseWithReset(UniqueFd& fd) {
  // Linger on with a zero timeout makes close drop unsent data and send a reset instead of the
  // usual orderly end.
  linger now{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.reset();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string SocketAddress::ToString() const { return JoinHostPort(ip, std::to_string(port)); }

// Every exchange writes through its own buffer and flushes when a message is whole, so a flush
// should leave at once: waiting for the peer's delayed acknowledgement stalls a session that
// alternates small messages by tens of milliseconds a turn.
static void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<TcpConnection> ConnectTcp(const std::string& ip, uint16_t port,
                                 std::chrono::milliseconds timeout) {
  std::string where = JoinHostPort(ip, std::to_string(port));
  sockaddr_storage addr;
  socklen_t len;
  if (!ParseSockaddr(ip, port, &addr, &len)) return Error("connect " + where + ": not an address");
  UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return sysError("connect", where, errno);
  // A non-blocking connect usually reports EINPROGRESS and is awaited; one that completes at once
  // skips the wait.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return sysError("connect", where, errno);
    if (int err = awaitConnect(fd.get(), timeout); err != 0) {
      return sysError("connect", where, err);
    }
  }
  TcpConnection conn;
  if (!localAndRemote(fd.get(), &conn)) return sysError("connect", where, errno);
  noDelay(fd.get());
  conn.fd = std::move(fd);
  return conn;
}

Result<std::optional<TcpConnection>> TcpListener::TryAccept() const {
  for (;;) {
    UniqueFd fd(accept4(this->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      // EINTR and a connection aborted while queued are retried; EAGAIN means the queue is empty
      // and gives an empty optional.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConnection>();
      return sysError("accept", local.ToString(), errno);
    }
    TcpConnection conn;
    // A peer that reset before we asked for its address: skip it.
    if (!localAndRemote(fd.get(), &conn)) continue;
    noDelay(fd.get());
    conn.fd = std::move(fd);
    return std::optional<TcpConnection>(std::move(conn));
  }
}

Result<TcpConnection> TcpListener::Accept() const {
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // A poll cut by EINTR falls through to TryAccept, whose empty answer loops back to poll; so
    // does a connection that another accept took first.
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return sysError("accept", local.ToString(), errno);
    Result<std::optional<TcpConnection>> conn = TryAccept();
    if (!conn) return conn.error();
    if (conn->has_value()) return std::move(**conn);
  }
}

Result<TcpListener> ListenTcp(const std::string& ip, uint16_t port) {
  std::string where = JoinHostPort(ip, std::to_string(port));
  sockaddr_storage addr;
  socklen_t len;
  if (!ip.empty()) {
    if (!ParseSockaddr(ip, port, &addr, &len)) return Error("listen " + where + ": not an address");
    return listenOn(addr, len, where, false);
  }
  // All interfaces: one dual-stack socket, or IPv4 alone where IPv6 is missing.
  ParseSockaddr("::", port, &addr, &len);
  // If the dual-stack socket fails for any reason, including the port being in use, the IPv4
  // wildcard is tried and its error is the one returned.
  Result<TcpListener> dual = listenOn(addr, len, where, true);
  if (dual.has_value()) return dual;
  ParseSockaddr("0.0.0.0", port, &addr, &len);
  return listenOn(addr, len, where, false);
}

}  // namespace hivrel
