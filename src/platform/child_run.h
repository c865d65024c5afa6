// Running a child to its end under a deadline on the Clock: both output streams are copied into
// bounded captures while waiting for the child's end or the deadline, whichever comes first.
// At the deadline the child's whole group is killed while the child is still unreaped (running
// or a zombie), so the group id cannot belong to anyone else yet. The same deadline wait serves
// anyone who reads a child's streams under a deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace hivrel {

inline Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

// Keeps at most `cap` bytes of a stream; a write always reports the whole input as taken, so
// the writer never sees its output refused.
class capWriter {
 public:
  explicit capWriter(size_t cap) : cap_(cap) {}
  size_t Write(std::string_view bytes) EXCLUDES(mu_);
  size_t Len() EXCLUDES(mu_);
  std::string Snapshot() EXCLUDES(mu_);
  std::string Tail() EXCLUDES(mu_) { return Snapshot(); }

 private:
  Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
  const size_t cap_;
};

// One run's outcome: the captures, whether the process started, and its error (a failed
// start, a failed end such as "exit status 3", or the deadline error).
struct RunOutcome {
  std::string out;
  std::string err;
  bool started = false;
  std::optional<Error> error;
  std::optional<ExitStatus> exit;  // how the process ended, when it ended on its own
};

// What bounds one run.
struct RunLimits {
  Deadline deadline;
  size_t out_cap = 0;
  size_t err_cap = 0;
  // After the child has ended, how long its output streams may stay open (a background child
  // still holding them) before reading stops; also how long a killed child is waited for.
  std::chrono::milliseconds output_wait{0};
  ChildReaper* reaper = nullptr;  // takes a killed child that does not end within output_wait
};

// poll() on `fds` until one is ready or `until` passes: the number ready, 0 at the deadline
// (or after a minute, to look again), -1 with errno on failure.
int PollUntil(std::span<pollfd> fds, const Deadline& until);

// Starts `command` (unless the deadline has passed), watches it and reaps it. A child that
// ended before the deadline keeps its own result; a background child that still holds its
// output at the deadline is killed with the group.
RunOutcome RunWithDeadline(const ProcessCommand& command, const RunLimits& limits);

}  // namespace hivrel
