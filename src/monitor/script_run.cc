// Running one script directly: start it in a process group of its own, copy both output
// streams into bounded captures while waiting for its end or the deadline, whichever comes
// first, and reap it. The child is reaped only when the run is over: at the deadline the whole
// group is killed while the child is still unreaped (running or a zombie), so the group id
// cannot belong to anyone else yet.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "monitor/scripts.h"
#include "monitor/shell_pool.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// After the process has ended, how long its output streams may stay open (a background
// child still holding them) before reading stops.
constexpr milliseconds kOutputWait{2000};

// Children that outlived their SIGKILL for the whole output wait (stuck in the kernel); they
// are reaped without blocking by later runs.
struct LateReaps {
  Mutex mu;
  std::vector<pid_t> pids GUARDED_BY(mu);
};

LateReaps& lateReaps() {
  static LateReaps late;
  return late;
}

void reapLate() {
  LateReaps& late = lateReaps();
  MutexLock lock(late.mu);
  std::erase_if(late.pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

int pollMillis(steady_clock::time_point until) {
  auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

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

// Kills the group of an unreaped child and reaps it, waiting at most the output wait.
void killAndReap(pid_t pid, const UniqueFd& pidfd) {
  KillProcessGroup(pid);
  pollfd p{pidfd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kOutputWait.count())) > 0) {
    ::waitpid(pid, nullptr, 0);
    return;
  }
  LateReaps& late = lateReaps();
  MutexLock lock(late.mu);
  late.pids.push_back(pid);
}

// How the child ended, without reaping it: the zombie keeps its process group's id ours, so
// what the script left running can still be killed with the group at the deadline.
Result<ExitStatus> peekExit(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error("wait " + std::to_string(pid) + ": " + std::strerror(errno));
  if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status, .signal = 0};
  return ExitStatus{.code = -1, .signal = info.si_status};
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

RunOutcome runCmdOnce(Deadline deadline, const ProcessCommand& command) {
  reapLate();
  RunOutcome run;
  if (deadlinePassed(deadline)) {
    run.error = DeadlineError();
    return run;
  }
  Result<ChildProcess> child = StartProcess(command);
  if (!child) {
    run.error = child.error();
    return run;
  }
  run.started = true;
  capWriter out(kStdoutCapture);
  capWriter err(kStderrCapture);
  auto finish = [&] {
    run.out = out.Snapshot();
    run.err = err.Snapshot();
    return run;
  };

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));
  if (!pidfd.valid()) {
    run.error = Error(std::string("pidfd_open: ") + std::strerror(errno));
    KillProcessGroup(child->pid);
    ::waitpid(child->pid, nullptr, 0);
    return finish();
  }

  // Set once the child has ended; it then stays an unreaped zombie until the run returns.
  std::optional<Result<ExitStatus>> status;
  // A child that ended on its own keeps its own result, however its output ended.
  auto ownResult = [&] {
    if (status->has_value()) {
      ::waitpid(child->pid, nullptr, 0);
      run.exit = **status;
    }
    run.error = exitError(*status);
    return finish();
  };
  steady_clock::time_point output_until{};
  while (true) {
    bool streams_open = child->stdout_fd.valid() || child->stderr_fd.valid();
    if (status && (!streams_open || steady_clock::now() >= output_until)) return ownResult();
    if (deadlinePassed(deadline)) {
      if (status) {
        // The script is done, but what it started still holds its output: end that too.
        if (status->has_value()) KillProcessGroup(child->pid);
        drainNow(child->stdout_fd, out);
        drainNow(child->stderr_fd, err);
        return ownResult();
      }
      killAndReap(child->pid, pidfd);
      drainNow(child->stdout_fd, out);
      drainNow(child->stderr_fd, err);
      run.error = DeadlineError();
      return finish();
    }
    struct Watched {
      UniqueFd* fd;  // null for the pidfd
      capWriter* cap;
    } watched[3];
    pollfd fds[3];
    nfds_t n = 0;
    if (child->stdout_fd.valid()) watched[n++] = {&child->stdout_fd, &out};
    if (child->stderr_fd.valid()) watched[n++] = {&child->stderr_fd, &err};
    if (!status) watched[n++] = {nullptr, nullptr};
    for (nfds_t i = 0; i < n; ++i) {
      fds[i] = pollfd{watched[i].fd ? watched[i].fd->get() : pidfd.get(), POLLIN, 0};
    }
    steady_clock::time_point until = status ? std::min(deadline, output_until) : deadline;
    if (::poll(fds, n, pollMillis(until)) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (watched[i].fd != nullptr) {
        readInto(*watched[i].fd, *watched[i].cap);
      } else {
        status = peekExit(child->pid);
        output_until = steady_clock::now() + kOutputWait;
      }
    }
  }
}

RunOutcome runOnce(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
                   const std::string& script, const std::vector<std::string>& args) {
  ProcessCommand command;
  command.argv.push_back(script);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = scriptEnv(ctx, dir);
  return runCmdOnce(deadline, command);
}

void runScript(Deadline deadline, const ScriptContext& ctx, const std::string& dir,
               const std::string& script, const std::string& name, LineQueue& queue) {
  RunOutcome run = runOnce(deadline, ctx, dir, script, {});
  // The kernel refused the file (no "#!", no execute bit): its shell may still run it.
  if (run.error && !run.started && run.out.empty() && !deadlinePassed(deadline) && WSLAvailable()) {
    run = runFallbackOnce(deadline, ctx, dir, script);
  }
  foldRunResult(ctx, name, run, queue);
}

}  // namespace hivrel
