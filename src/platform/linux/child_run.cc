#include "platform/child_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace hivrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kLongestPoll{60'000};

// Copies what `fd` has into `cap`; closes it at the end of the stream or on an error.
void readInto(UniqueFd& fd, capWriter& cap) {
  char buf[16384];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    cap.Write(std::string_view(buf, static_cast<size_t>(n)));
  } else if (n == 0 || errno != EINTR) {
    fd.reset();
  }
}

// What is already in the pipe when the run is abandoned; never waits.
void drainNow(UniqueFd& fd, capWriter& cap) {
  if (!fd.valid()) return;
  pollfd p{fd.get(), POLLIN, 0};
  while (fd.valid() && ::poll(&p, 1, 0) > 0) readInto(fd, cap);
}

std::optional<Error> exitError(const Result<ExitStatus>& status) {
  if (!status) return status.error();
  if (status->ok()) return std::nullopt;
  return Error(ExitText(*status));
}

}  // namespace

size_t capWriter::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  size_t room = cap_ - std::min(cap_, buf_.size());
  buf_.append(bytes.substr(0, room));
  return bytes.size();
}

size_t capWriter::Len() {
  MutexLock lock(mu_);
  return buf_.size();
}

std::string capWriter::Snapshot() {
  MutexLock lock(mu_);
  return buf_;
}

int PollUntil(std::span<pollfd> fds, const Deadline& until) {
  milliseconds left = std::min(until.Left(), kLongestPoll);
  return ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
}

RunOutcome RunWithDeadline(const ProcessCommand& command, const RunLimits& limits) {
  RunOutcome run;
  const Deadline& deadline = limits.deadline;
  if (deadline.Passed()) {
    run.error = DeadlineError();
    return run;
  }
  Result<ChildProcess> child = StartProcess(command, limits.reaper);
  if (!child) {
    run.error = child.error();
    return run;
  }
  run.started = true;
  capWriter out(limits.out_cap);
  capWriter err(limits.err_cap);
  auto finish = [&] {
    run.out = out.Snapshot();
    run.err = err.Snapshot();
    return run;
  };

  Result<int> exit_fd = child->ExitFd();
  if (!exit_fd) {
    run.error = exit_fd.error();
    child->End(limits.output_wait);
    return finish();
  }

  // Set once the child has ended; it then stays an unreaped zombie until the run returns.
  std::optional<Result<ExitStatus>> status;
  // A child that ended on its own keeps its own result, however its output ended.
  auto ownResult = [&] {
    if (status->has_value()) {
      (void)child->Wait();
      run.exit = **status;
    }
    run.error = exitError(*status);
    return finish();
  };
  Deadline output_until{deadline.clock, steady_clock::time_point{}};
  while (true) {
    bool streams_open = child->stdout_fd.valid() || child->stderr_fd.valid();
    if (status && (!streams_open || output_until.Passed())) return ownResult();
    if (deadline.Passed()) {
      if (status) {
        // The child is done, but what it started still holds its output: end that too.
        if (status->has_value()) child->KillGroup();
        drainNow(child->stdout_fd, out);
        drainNow(child->stderr_fd, err);
        return ownResult();
      }
      child->End(limits.output_wait);
      drainNow(child->stdout_fd, out);
      drainNow(child->stderr_fd, err);
      run.error = DeadlineError();
      return finish();
    }
    struct Watched {
      UniqueFd* fd;  // null for the exit descriptor
      capWriter* cap;
    } watched[3];
    pollfd fds[3];
    size_t n = 0;
    if (child->stdout_fd.valid()) watched[n++] = {&child->stdout_fd, &out};
    if (child->stderr_fd.valid()) watched[n++] = {&child->stderr_fd, &err};
    if (!status) watched[n++] = {nullptr, nullptr};
    for (size_t i = 0; i < n; ++i) {
      fds[i] = pollfd{watched[i].fd ? watched[i].fd->get() : *exit_fd, POLLIN, 0};
    }
    Deadline until = status && output_until.at < deadline.at ? output_until : deadline;
    if (PollUntil(std::span(fds, n), until) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (watched[i].fd != nullptr) {
        readInto(*watched[i].fd, *watched[i].cap);
      } else {
        status = child->PeekExit();
        output_until.at = deadline.clock->Now() + limits.output_wait;
      }
    }
  }
}

}  // namespace hivrel
