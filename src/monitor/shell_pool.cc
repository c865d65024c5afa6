// The pool's key and eligibility rules, its process-wide bookkeeping, and starting and reaping
// its shells. On Linux the "WSL" names of the pool keep their meaning for a local shell: the
// layer is available when "sh" is on PATH and path translation is the identity.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "monitor/pool_shell.h"

namespace hivrel {
namespace {

constexpr std::array<std::string_view, 8> kShellNames = {"sh",  "bash", "dash", "zsh",
                                                         "ksh", "mksh", "lksh", "yash"};
constexpr std::array<std::string_view, 5> kNativeEndings = {".bat", ".cmd", ".ps1", ".exe", ".com"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The pool: all of it under one mutex.
struct PoolState {
  Mutex mu;
  std::optional<PoolKey> key GUARDED_BY(mu);
  std::vector<ShellHandle> idle GUARDED_BY(mu);  // last released at the back
  int live GUARDED_BY(mu) = 0;                   // idle plus in use
  uint64_t gen GUARDED_BY(mu) = 0;
};

PoolState& pool() {
  static PoolState state;
  return state;
}

// The prelude's content is hashed again only when its path, time or size changes.
struct PreludeMemo {
  Mutex mu;
  std::string path GUARDED_BY(mu);
  int64_t mtime GUARDED_BY(mu) = 0;
  int64_t size GUARDED_BY(mu) = 0;
  uint64_t hash GUARDED_BY(mu) = 0;
};

uint64_t preludeHash(const std::string& path, int64_t mtime, int64_t size) {
  static PreludeMemo memo;
  {
    MutexLock lock(memo.mu);
    if (memo.path == path && memo.mtime == mtime && memo.size == size) return memo.hash;
  }
  uint64_t hash = hashFileContent(path);
  MutexLock lock(memo.mu);
  memo.path = path;
  memo.mtime = mtime;
  memo.size = size;
  memo.hash = hash;
  return hash;
}

// Killed shells are waited for here, one after another, so that no caller blocks on a child's
// end. The thread is joined at exit after it has waited for every shell handed to it.
class Reaper {
 public:
  void Add(pid_t pid) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pids_.push_back(pid);
    cv_.notify_one();
  }

 private:
  void run(std::stop_token stop) EXCLUDES(mu_) {
    while (true) {
      pid_t pid;
      {
        MutexLock lock(mu_);
        cv_.wait(lock, stop, [&] {
          mu_.AssertHeld();
          return !pids_.empty();
        });
        if (pids_.empty()) return;
        pid = pids_.front();
        pids_.pop_front();
      }
      (void)WaitProcess(pid);
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<pid_t> pids_ GUARDED_BY(mu_);
  std::jthread thread_{[this](std::stop_token stop) { run(stop); }};  // last: uses the above
};

}  // namespace

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string interpreterPath(const std::string& interp) {
  if (interp.find('/') != std::string::npos) return interp;
  std::string found = FindOnPath(interp);
  return found.empty() ? interp : found;
}

bool isShellName(std::string_view name) {
  return std::find(kShellNames.begin(), kShellNames.end(), name) != kShellNames.end();
}

bool isNativeWindowsScript(std::string_view name) {
  std::string low = lower(name);
  return std::any_of(kNativeEndings.begin(), kNativeEndings.end(),
                     [&](std::string_view ending) { return low.ends_with(ending); });
}

bool isPoolShellScript(const std::string& script, const std::string& prelude_interp) {
  Shebang shebang = shebangInterp(script);
  if (shebang.interp.empty()) return true;
  if (!shebang.args.empty()) return false;
  std::string_view shell = lastElement(shebang.interp);
  return isShellName(shell) && shell == lastElement(prelude_interp);
}

bool poolEligible(const std::string& script, const std::string& prelude_interp) {
  if (isNativeWindowsScript(lastElement(script))) return false;
  return isPoolShellScript(script, prelude_interp);
}

bool WSLDirectEligible(const std::string& path) {
  std::string_view name = lastElement(path);
  if (isNativeWindowsScript(name)) return false;
  if (lower(name).ends_with(".sh")) return true;
  Shebang shebang = shebangInterp(path);
  return shebang.interp.empty() || isShellName(lastElement(shebang.interp));
}

std::optional<std::string> WinToWSL(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (path.starts_with('/')) return path;
  // Relative to the node's working directory, which the shell leaves by its "cd".
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return JoinPath(cwd, path);
}

std::string shellQuote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// On Linux this says whether a local shell can be started; the name is the pool's own.
bool WSLAvailable() {
  static const bool available = !FindOnPath("sh").empty();
  return available;
}

int poolSizeFrom(const std::optional<std::string>& raw, bool shell_available) {
  if (!shell_available) return 0;
  if (!raw) return 1;
  std::string_view text = trimmed(*raw);
  if (text.empty()) return 1;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 1;
  return static_cast<int>(std::min<int64_t>(n, kMaxPoolShells));
}

int poolSize(const Settings& settings) {
  return poolSizeFrom(settings.env().scripts_pool, WSLAvailable());
}

int poolReuse(const Settings& settings) { return static_cast<int>(settings.env().scripts_reuse); }

std::optional<PoolKey> poolPreludeKey(const ScriptContext& ctx, const std::string& dir) {
  std::string prelude = dir.ends_with('/') ? dir + "common.sh" : dir + "/common.sh";
  struct stat st;
  if (::stat(prelude.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Shebang shebang = shebangInterp(prelude);
  if (!shebang.interp.empty() && !isShellName(lastElement(shebang.interp))) return std::nullopt;

  PoolKey key;
  key.dir = dir;
  key.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  key.size = st.st_size;
  key.hash = preludeHash(prelude, key.mtime, key.size);
  key.interp = shebang.interp.empty() ? "sh" : shebang.interp;
  for (size_t i = 0; i < shebang.args.size(); ++i) {
    if (i > 0) key.interpA += '\x1f';
    key.interpA += shebang.args[i];
  }
  key.bin = ctx.settings.ExePath();
  key.host = ctx.settings.MyID();
  return key;
}

Result<ShellHandle> spawnPoolShell(const PoolKey& key, const ScriptContext& ctx,
                                   std::chrono::milliseconds prelude_wait) {
  std::optional<std::string> dir = WinToWSL(key.dir);
  if (!dir) return Error("scripts dir not translatable to WSL: " + key.dir);
  std::string prelude = *dir + "/common.sh";

  ProcessCommand command;
  command.argv.push_back(interpreterPath(key.interp));
  for (size_t begin = 0; !key.interpA.empty();) {
    size_t sep = key.interpA.find('\x1f', begin);
    command.argv.push_back(key.interpA.substr(begin, sep - begin));
    if (sep == std::string::npos) break;
    begin = sep + 1;
  }
  command.argv.push_back("-s");
  command.env = scriptEnv(ctx, *dir);
  command.stdin_pipe = true;
  Result<ChildProcess> child = StartProcess(command);
  if (!child) return child.error();

  auto shell = std::make_unique<PoolShell>();
  shell->proc = std::move(*child);
  shell->out.fd = shell->proc.stdout_fd.get();
  shell->err.fd = shell->proc.stderr_fd.get();
  shell->born = std::chrono::steady_clock::now();

  Result<void> wrote = writeToShell(
      shell->proc.stdin_fd.get(), "cd " + shellQuote(*dir) + " || exit 99; set --; . " +
                                      shellQuote(prelude) + " >/dev/null 2>&1; echo __P2PSRC:$?\n");
  if (!wrote) {
    reapShell(std::move(shell));
    return wrote.error();
  }
  MarkerRead sourced = readUntilMarker(shell->out, "__P2PSRC:", kStartMarkerLimit,
                                       std::chrono::steady_clock::now() + prelude_wait);
  if (sourced.found && sourced.number == 0) return shell;
  reapShell(std::move(shell));
  // A shell that ends while sourcing (an exit in common.sh, a failed cd) failed to source too.
  return Error(sourced.expired ? "common.sh source timed out" : "common.sh failed to source");
}

void reapShell(ShellHandle shell) {
  if (!shell) return;
  static Reaper reaper;
  KillProcessGroup(shell->proc.pid);
  shell->proc.stdin_fd.reset();
  reaper.Add(shell->proc.pid);
}

ShellHandle poolAcquire(int limit, const PoolKey& key, const ScriptContext& ctx) {
  PoolState& p = pool();
  std::vector<ShellHandle> retired;
  ShellHandle shell;
  uint64_t gen;
  bool start = false;
  {
    MutexLock lock(p.mu);
    if (!p.key || *p.key != key) {
      retired = std::exchange(p.idle, {});
      p.live = 0;
      p.key = key;
      ++p.gen;
    }
    gen = p.gen;
    if (!p.idle.empty()) {
      shell = std::move(p.idle.back());
      p.idle.pop_back();
    } else if (p.live < limit) {
      ++p.live;
      start = true;
    }
  }
  for (ShellHandle& old : retired) reapShell(std::move(old));
  if (start) {
    Result<ShellHandle> fresh = spawnPoolShell(key, ctx);
    if (!fresh) {
      // The batch reports "pool unavailable"; the cause is for the debug trace.
      DebugLine({"pool shell not started:", fresh.error()});
      MutexLock lock(p.mu);
      p.live = std::max(p.live - 1, 0);
      return nullptr;
    }
    shell = std::move(*fresh);
  }
  // The generation of the decision: a shell started while the pool was retired is retired too.
  if (shell) shell->gen = gen;
  return shell;
}

void poolRelease(ShellHandle shell, int reuse_limit, const PoolKey& key) {
  PoolState& p = pool();
  {
    MutexLock lock(p.mu);
    bool fit = p.key && *p.key == key && shell->gen == p.gen && !shell->broken &&
               shell->uses < reuse_limit &&
               std::chrono::steady_clock::now() - shell->born <= kShellMaxAge;
    if (fit) {
      p.idle.push_back(std::move(shell));
      return;
    }
    p.live = std::max(p.live - 1, 0);
  }
  reapShell(std::move(shell));
}

void poolInvalidate() {
  PoolState& p = pool();
  std::vector<ShellHandle> retired;
  {
    MutexLock lock(p.mu);
    retired = std::exchange(p.idle, {});
    p.live = 0;
    p.key.reset();
    ++p.gen;
  }
  for (ShellHandle& old : retired) reapShell(std::move(old));
}

}  // namespace hivrel
