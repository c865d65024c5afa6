// Reads and writes on a connected, non-blocking socket that end by an absolute deadline or when
// the caller's task is asked to stop, whichever comes first. Every wait is a poll on the socket
// and, when given, a stop descriptor, with the time left until the deadline; so a peer that
// stops reading or writing holds a session no longer than its deadline, and a stopping node
// ends its sessions at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "platform/socket.h"

namespace hivrel {

class Clock;

// A descriptor that becomes readable, for good, once `stop` is requested: something a poll can
// wait on beside its socket. Without a stop that can be requested it holds no descriptor.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // -1 when there is nothing to wait for.
  int fd() const { return fd_.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const;
  };
  UniqueFd fd_;
  std::stop_callback<Notify> callback_;  // after fd_: it writes to it
};

// An event descriptor (eventfd) as a wake-up: SignalFd makes it readable, DrainFd resets it.
void SignalFd(int fd);
void DrainFd(int fd);

// What bounds one connection's waits. `deadline` is on `clock`'s monotonic time; max() for none.
struct IoBounds {
  Clock& clock;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int stop_fd = -1;
};

// Up to `n` bytes; 0 at the end of the stream. Errors of kind kDeadline ("i/o timeout"),
// kStopped ("stopped") or kIo.
Result<size_t> ReadWithin(int fd, char* buf, size_t n, const IoBounds& bounds);
// All of `bytes`, or an error as ReadWithin's; `sent` counts what reached the socket either way.
Result<void> WriteWithin(int fd, std::string_view bytes, const IoBounds& bounds, size_t* sent);
// Waits until `fd` is readable (data, a connection, the end of the stream or an error), the
// deadline passes or stop is signalled.
Result<void> AwaitReadable(int fd, const IoBounds& bounds);

}  // namespace hivrel
