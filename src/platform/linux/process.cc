// Child processes through posix_spawn. glibc's posix_spawn reports an exec failure as its
// return value and, unlike a shell, never retries a file without a known format through
// /bin/sh: a script without "#!" fails here with ENOEXEC and the caller decides what to do.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

// environ is read by EnvironmentWithout.
extern char** environ;

namespace hivrel {
namespace {

// Builds an ErrorKind::kIo error of the form "<op> <what>: <strerror text>".
Error errnoError(std::string_view op, const std::string& what, int err) {
  return Error(std::string(op) + " " + what + ": " + std::strerror(err), ErrorKind::kIo);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any child; only the copies dup2'd onto 0, 1 and 2 survive
  // exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", "for child", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's C structures, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Copying is deleted so each structure is destroyed exactly once.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> cArgs(const std::vector<std::string>& args) {
  std::vector<char*> out;
  out.reserve(args.size() + 1);
  // The pointers borrow the strings' buffers, so args must outlive the returned vector and the
  // spawn call; the const_cast only meets the C signature.
  for (const std::string& a : args) out.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn requires a null-terminated array for both argv and envp.
  out.push_back(nullptr);
  return out;
}

// Blocks until the child ends and reaps it.
Result<ExitStatus> waitExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    // Retried on EINTR, so a signal arriving during the wait does not leave the child unreaped.
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errnoError("wait", std::to_string(pid), errno);
  // A signal death reports code -1; otherwise the exit code is returned, e.g. exit(3) gives code 3
  // and signal 0.
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

}  // namespace

Result<ChildProcess> StartProcess(const ProcessCommand& command, ChildReaper* reaper) {
  if (command.argv.empty()) return Error("start: no program", ErrorKind::kInvalidInput);
  const std::string& program = command.argv[0];
  Result<Pipe> out = makePipe();
  // On an early return, pipes already made are closed by their UniqueFd members.
  if (!out) return out.error();
  Result<Pipe> err = makePipe();
  if (!err) return err.error();
  std::optional<Pipe> in;
  if (command.stdin_pipe) {
    Result<Pipe> p = makePipe();
    if (!p) return p.error();
    in = std::move(*p);
  }

  SpawnSetup setup;
  // dup2 onto 0, 1 and 2 clears close-on-exec there; every other descriptor of ours is
  // close-on-exec, so the child holds only its three streams.
  if (in) {
    // With a stdin pipe the child reads its read end; otherwise it gets /dev/null and never reads
    // this process's input.
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  if (!command.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd.c_str());

  // A group of its own (pgid = pid) lets a deadline kill everything the child starts; the
  // signal mask and dispositions of whichever thread starts it are not passed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Group 0 makes the child's own pid its process group id, which the negative pid in KillGroup
  // relies on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = cArgs(command.argv);
  // envp is exactly command.env; nothing of this process's environment is added.
  std::vector<char*> envp = cArgs(command.env);
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return errnoError("exec", program, rc);

  // The child's ends of the pipes close when out, err and in go out of scope on return, leaving
  // the parent only its own ends.
  ChildProcess child(pid, reaper);
  child.stdout_fd = std::move(out->read);
  child.stderr_fd = std::move(err->read);
  if (in) child.stdin_fd = std::move(in->write);
  return child;
}

ChildReaper::~ChildReaper() {
  std::deque<pid_t> left;
  {
    MutexLock lock(mu_);
    // The queue is swapped out under the lock, so the blocking waits run without holding it.
    left.swap(pids_);
  }
  for (pid_t pid : left) (void)waitExit(pid);
}

void ChildReaper::Add(pid_t pid) {
  MutexLock lock(mu_);
  pids_.push_back(pid);
  cv_.notify_one();
}

std::optional<pid_t> ChildReaper::next(std::stop_token stop) {
  MutexLock lock(mu_);
  // The stop_token overload also returns when a stop is requested, even with an empty queue.
  cv_.wait(lock, stop, [&] {
    mu_.AssertHeld();
    return !pids_.empty();
  });
  // The queue is empty here only after a stop request; while pids remain they are still handed
  // out, so Run drains the queue before it ends.
  if (pids_.empty()) return std::nullopt;
  pid_t pid = pids_.front();
  pids_.pop_front();
  return pid;
}

void ChildReaper::Run(std::stop_token stop) {
  while (std::optional<pid_t> pid = next(stop)) (void)waitExit(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdin_fd(std::move(other.stdin_fd)),
      stdout_fd(std::move(other.stdout_fd)),
      stderr_fd(std::move(other.stderr_fd)),
      pid_(std::exchange(other.pid_, -1)),
      reaper_(other.reaper_),
      exit_fd_(std::move(other.exit_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child this object owned, with no grace, before taking over the other's.
    End(std::chrono::milliseconds::zero());
    stdin_fd = std::move(other.stdin_fd);
    stdout_fd = std::move(other.stdout_fd);
    stderr_fd = std::move(other.stderr_fd);
    pid_ = std::exchange(other.pid_, -1);
    reaper_ = other.reaper_;
    exit_fd_ = std::move(other.exit_fd_);
  }
  return *this;
}

void ChildProcess::KillGroup() const {
  // A negative pid signals the whole process group set up at spawn, including anything the child
  // started.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

Result<int> ChildProcess::ExitFd() {
  if (!exit_fd_.valid()) {
    // Opened once and cached until Wait or End resets it; a pidfd becomes readable when the
    // process exits.
    exit_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!exit_fd_.valid()) return Error(std::string("pidfd_open: ") + std::strerror(errno));
  }
  return exit_fd_.get();
}

Result<ExitStatus> ChildProcess::PeekExit() const {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT reads the status without reaping, so Wait can still collect it later; the call
    // blocks until the child has exited.
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error("wait " + std::to_string(pid_) + ": " + std::strerror(errno));
  if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status, .signal = 0};
  // Any other si_code, such as a kill or a core dump, carries the signal number in si_status.
  return ExitStatus{.code = -1, .signal = info.si_status};
}

Result<ExitStatus> ChildProcess::Wait() {
  Result<ExitStatus> status = waitExit(pid_);
  // The pid is cleared even when the wait failed, so End does not act on it again.
  pid_ = -1;
  exit_fd_.reset();
  return status;
}

void ChildProcess::End(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  KillGroup();
  // With a grace period, End waits up to that long for the exit through the pidfd; e.g. 500 ms
  // means one poll of at most 500 ms before handing off.
  if (grace > std::chrono::milliseconds::zero()) {
    Result<int> fd = ExitFd();
    if (!fd) {
      (void)Wait();
      return;
    }
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(grace.count())) > 0) {
      (void)Wait();
      return;
    }
  }
  if (reaper_ == nullptr) {
    (void)Wait();
    return;
  }
  // Otherwise the reaper thread collects the killed child, so End returns without blocking and
  // this object gives up the pid.
  reaper_->Add(std::exchange(pid_, -1));
  exit_fd_.reset();
}

std::string ExitText(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* name = strsignal(status.signal);
    // A null from strsignal falls back to the number; e.g. a name "Killed" becomes "signal:
    // killed" after lowercasing.
    std::string text = name != nullptr ? name : "signal " + std::to_string(status.signal);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  // e.g. code 2 gives "exit status 2".
  return "exit status " + std::to_string(status.code);
}

std::string FindOnPath(std::string_view name) {
  // An empty result means not found; names containing a slash are paths and are not searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  const char* path = ::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry, from a leading, trailing or doubled colon, stands for the current
    // directory.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st;
    // Only a regular file with execute access counts, so a directory of the same name is passed
    // over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> EnvironmentWithout(std::string_view prefix) {
  std::vector<std::string> out;
  // Entries starting with prefix are dropped; an empty prefix drops them all.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(prefix)) out.emplace_back(entry);
  }
  return out;
}

}  // namespace hivrel
