/*
 * Starts child programs for tests with standard input on /dev/null and standard output and error
 * on pipes, through spawn, which builds the child's environment with childEnv. RunProcess drains
 * both pipes until each reaches end of file and only then reaps the child, so a child blocked on a
 * full pipe cannot stall the wait. RunningProcess keeps only the standard-error pipe and gathers
 * it into err_ across WaitForLine and Wait; Wait drains before waitpid, and reaped_ makes later
 * calls return the stored status. ProcessEnds watches any pid through a pidfd.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace hivrel::testing {
namespace {

// Drops HIVREL_ and DEBUG= entries and any name `extra` sets, then appends `extra` in key order;
// e.g. PATH=/bin with extra {PATH: /x} leaves only PATH=/x, at the end.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HIVREL_") || kv.starts_with("DEBUG=")) continue;
    std::string name(kv.substr(0, kv.find('=')));
    if (extra.contains(name)) continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers aim into `strings`, which must stay alive and unresized until the spawn; the
// trailing null ends the array as posix_spawnp requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with stdout and stderr on pipes; returns the pid, fills the read ends.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int* out_fd, int* err_fd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on
  // descriptors 1 and 2 survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = childEnv(env);
  std::vector<char*> argp = pointers(args), envp = pointers(envs);
  pid_t pid = -1;
  // On failure pid is -1, but the read ends are still returned; with both write ends closed below,
  // they read end of file at once.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never report end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// An exit code as is, a signal as its negative (SIGKILL gives -9), anything else -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  ProcessResult result;
  int out_fd, err_fd;
  pid_t pid = spawn(argv, env, &out_fd, &err_fd);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // A read of 0 (end of file) or an error retires that stream; the loop ends once both are
      // retired.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // exit_status stays -1 when the spawn failed or waitpid did not return this child.
  if (pid > 0 && waitpid(pid, &status, 0) == pid) result.exit_status = decodeStatus(status);
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  int out_fd;
  pid_ = spawn(argv, env, &out_fd, &err_fd_);
  close(out_fd);
}

RunningProcess::~RunningProcess() {
  // Signal reaps through Wait, so destruction leaves no zombie.
  if (!reaped_ && pid_ > 0) Signal(SIGKILL);
  if (err_fd_ >= 0) close(err_fd_);
}

bool RunningProcess::WaitForLine(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The search covers all of err_, so text read by an earlier call counts, and it may match
  // anywhere in a line.
  while (err_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || err_fd_ < 0) return false;
    pollfd fd{err_fd_, POLLIN, 0};
    // A poll that times out or fails goes round again, and the check against the fixed deadline
    // above ends the wait.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(err_fd_);
      err_fd_ = -1;
      // The stream ended, but the last read may still have brought the text.
      return err_.find(text) != std::string::npos;
    }
    err_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int RunningProcess::Signal(int sig) {
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
  return Wait();
}

int RunningProcess::Wait() {
  if (reaped_ || pid_ <= 0) return decodeStatus(status_);
  // Draining standard error to end of file first keeps a child blocked on a full pipe from hanging
  // waitpid.
  while (err_fd_ >= 0) {
    char buf[4096];
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(err_fd_);
      err_fd_ = -1;
    } else {
      err_.append(buf, static_cast<size_t>(n));
    }
  }
  waitpid(pid_, &status_, 0);
  reaped_ = true;
  return decodeStatus(status_);
}

bool ProcessEnds(pid_t pid) {
  // A pidfd becomes readable when the process terminates; ESRCH means there is no such process,
  // which counts as ended.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool ended = poll(&p, 1, 5000) == 1;
  close(fd);
  return ended;
}

}  // namespace hivrel::testing
