/*
 * Socket I/O bounded by a deadline and a stop. ReadWithin and WriteWithin try the call first and
 * wait in await only when it would block. A stop reaches poll through an eventfd that StopSignal
 * creates and its callback signals.
 */
#include "platform/deadline_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"

namespace hivrel {
namespace {

int newStopFd(const std::stop_token& stop) {
  // No stop can come, so there is no eventfd, and await then polls only the data descriptor.
  return stop.stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
}

Error ioError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err), ErrorKind::kIo);
}

// Waits for `events` on `fd` within the bounds.
Result<void> await(int fd, short events, const IoBounds& b) {
  for (;;) {
    int timeout = -1;
    if (b.deadline != std::chrono::steady_clock::time_point::max()) {
      // With 2.4 ms left, the cast truncates to 2 ms, which the next lines round up to a 3 ms
      // wait; it is recomputed on each pass, so a retry after EINTR waits only the time left.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(b.deadline - b.clock.Now());
      if (left.count() <= 0) return Error("i/o timeout", ErrorKind::kDeadline);
      // Rounded up so the wait never wakes just before the deadline.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {b.stop_fd, POLLIN, 0}};
    int r = poll(p, b.stop_fd >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ioError("poll", errno);
    // Checked before the timeout and readiness, so a stop wins even when the descriptor is ready;
    // the eventfd is not drained here, so later waits report the stop too.
    if (b.stop_fd >= 0 && p[1].revents != 0) return Error("stopped", ErrorKind::kStopped);
    if (r == 0) return Error("i/o timeout", ErrorKind::kDeadline);
    return {};
  }
}

}  // namespace

// fd_ must be declared before callback_, since the callback is built from fd_.get().
StopSignal::StopSignal(std::stop_token stop)
    : fd_(newStopFd(stop)), callback_(stop, Notify{fd_.get()}) {}

void StopSignal::Notify::operator()() const {
  if (fd >= 0) SignalFd(fd);
}

void SignalFd(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void DrainFd(int fd) {
  // A read of an eventfd returns its counter and resets it to zero; with nothing pending, the
  // nonblocking read just fails.
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

Result<void> AwaitReadable(int fd, const IoBounds& bounds) { return await(fd, POLLIN, bounds); }

Result<size_t> ReadWithin(int fd, char* buf, size_t n, const IoBounds& bounds) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    // 0 is the peer's orderly shutdown and is returned as is.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("read", errno);
    if (Result<void> ready = await(fd, POLLIN, bounds); !ready) return ready.error();
  }
}

Result<void> WriteWithin(int fd, std::string_view bytes, const IoBounds& bounds, size_t* sent) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      // Added to, not set, so *sent keeps the bytes already out even when a later send fails.
      if (sent != nullptr) *sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("write", errno);
    if (Result<void> ready = await(fd, POLLOUT, bounds); !ready) return ready;
  }
  return {};
}

}  // namespace hivrel
