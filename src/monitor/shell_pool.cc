// The pool's key and eligibility rules, its bookkeeping, and starting its shells. On Linux the
// "WSL" names of the pool keep their meaning for a local shell: the layer is available when "sh" is
// on PATH and path translation is the identity.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "monitor/pool_shell.h"

namespace hivrel {
namespace {

// Compared against the last path element only, so "/bin/bash" and "bash" both match "bash".
constexpr std::array<std::string_view, 8> kShellNames = {"sh",  "bash", "dash", "zsh",
                                                         "ksh", "mksh", "lksh", "yash"};
// Matched after lowering the name, so "RUN.BAT" counts as ".bat".
constexpr std::array<std::string_view, 5> kNativeEndings = {".bat", ".cmd", ".ps1", ".exe", ".com"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// All-blank text gives an empty view. Otherwise the span runs from the first to the last non-blank
// character, e.g. " 3 " gives "3".
std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

// Everything after the last slash, or the whole text when there is no slash; a trailing slash
// gives an empty result.
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name containing a slash is used as given. A bare name is searched on PATH and kept bare when
// it is not found.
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

// A script without a "#!" line runs in the pool. One with shebang arguments such as "#!/bin/sh -e"
// never does. Otherwise its shell must match the prelude's by last element, so "env bash" runs
// under "/bin/bash".
bool isPoolShellScript(const std::string& script, const std::string& prelude_interp) {
  Shebang shebang = shebangInterp(script);
  if (shebang.interp.empty()) return true;
  if (!shebang.args.empty()) return false;
  std::string_view shell = lastElement(shebang.interp);
  return isShellName(shell) && shell == lastElement(prelude_interp);
}

bool poolEligible(const std::string& script, const std::string& prelude_interp) {
  // The name check comes first, so a Windows-ending script is rejected without reading its first
  // line.
  if (isNativeWindowsScript(lastElement(script))) return false;
  return isPoolShellScript(script, prelude_interp);
}

// Looser than the pool rule: a ".sh" ending alone qualifies whatever the shebang says. Shebang
// arguments do not matter, and any known shell is accepted, not only the prelude's.
bool WSLDirectEligible(const std::string& path) {
  std::string_view name = lastElement(path);
  if (isNativeWindowsScript(name)) return false;
  if (lower(name).ends_with(".sh")) return true;
  Shebang shebang = shebangInterp(path);
  return shebang.interp.empty() || isShellName(lastElement(shebang.interp));
}

// An absolute path passes through unchanged. An empty path is rejected, which spawnPoolShell
// reports as an untranslatable directory.
std::optional<std::string> WinToWSL(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (path.starts_with('/')) return path;
  // Relative to the node's working directory, which the shell leaves by its "cd".
  char cwd[PATH_MAX];
  // If the working directory cannot be read, the path is treated as untranslatable rather than
  // guessed.
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return JoinPath(cwd, path);
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so "it's" becomes 'it'\''s'.
// Spaces, $ and backticks stay literal.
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
  // The PATH lookup runs on the first call only; later PATH changes are not seen.
  static const bool available = !FindOnPath("sh").empty();
  return available;
}

// Unset or blank text gives 1, as does anything that is not a whole non-negative decimal (a sign,
// trailing text, or overflow). "0" turns the pool off, and larger values are capped at
// kMaxPoolShells.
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

// Only a regular common.sh with no shebang, or with a shell shebang, yields a key. Any other file
// or interpreter gives nullopt and no pool.
std::optional<PoolKey> poolPreludeKey(const ScriptContext& ctx, const std::string& dir) {
  std::string prelude = dir.ends_with('/') ? dir + "common.sh" : dir + "/common.sh";
  struct stat st;
  if (::stat(prelude.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Shebang shebang = shebangInterp(prelude);
  if (!shebang.interp.empty() && !isShellName(lastElement(shebang.interp))) return std::nullopt;

  PoolKey key;
  key.dir = dir;
  // Nanoseconds, so two edits within one second still change the key when the filesystem keeps
  // sub-second times.
  key.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  key.size = st.st_size;
  // The content hash catches edits that keep both mtime and size. PreludeHash skips rehashing
  // while those two are unchanged.
  key.hash = ctx.pool.PreludeHash(prelude, key.mtime, key.size);
  key.interp = shebang.interp.empty() ? "sh" : shebang.interp;
  for (size_t i = 0; i < shebang.args.size(); ++i) {
    // Arguments join with 0x1F so the key compares as one string; "-e -u" becomes "-e\x1f-u".
    if (i > 0) key.interpA += '\x1f';
    key.interpA += shebang.args[i];
  }
  // The executable path and node id are part of the key because the shells' environment carries
  // them, so a change in either retires the old shells.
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
  // Splits interpA back on 0x1F. An empty interpA adds nothing, and the last piece ends when find
  // returns npos.
  for (size_t begin = 0; !key.interpA.empty();) {
    size_t sep = key.interpA.find('\x1f', begin);
    command.argv.push_back(key.interpA.substr(begin, sep - begin));
    if (sep == std::string::npos) break;
    begin = sep + 1;
  }
  // "-s" makes the shell read its commands from the stdin pipe, which this function and later runs
  // write to.
  command.argv.push_back("-s");
  command.env = scriptEnv(ctx, *dir);
  command.stdin_pipe = true;
  Result<ChildProcess> child = StartProcess(command, &ctx.reaper);
  if (!child) return child.error();

  auto shell = std::make_unique<PoolShell>();
  shell->proc = std::move(*child);
  shell->out.fd = shell->proc.stdout_fd.get();
  shell->err.fd = shell->proc.stderr_fd.get();
  // This birth time is what Release measures against kShellMaxAge.
  shell->born = ctx.clock.Now();

  // One line changes to the directory (exit 99 on failure), clears the positional parameters, and
  // sources common.sh with its output discarded. It then prints the source status after a marker,
  // and only a status of 0 accepts the shell.
  Result<void> wrote = writeToShell(
      shell->proc.stdin_fd.get(), "cd " + shellQuote(*dir) + " || exit 99; set --; . " +
                                      shellQuote(prelude) + " >/dev/null 2>&1; echo __P2PSRC:$?\n");
  if (!wrote) return wrote.error();
  MarkerRead sourced = readUntilMarker(shell->out, "__P2PSRC:", kStartMarkerLimit,
                                       Deadline::In(ctx.clock, prelude_wait));
  if (sourced.found && sourced.number == 0) return shell;
  // A shell that ends while sourcing (an exit in common.sh, a failed cd) failed to source too.
  return Error(sourced.expired ? "common.sh source timed out" : "common.sh failed to source");
}

// A one-entry memo: the file is hashed only when its path, mtime or size differs from the last
// call. Hashing runs outside the lock, so concurrent callers may each hash, and the last store
// wins.
uint64_t ShellPool::PreludeHash(const std::string& path, int64_t mtime, int64_t size) {
  {
    MutexLock lock(memo_mu_);
    if (memo_.path == path && memo_.mtime == mtime && memo_.size == size) return memo_.hash;
  }
  uint64_t hash = hashFileContent(path);
  MutexLock lock(memo_mu_);
  memo_ = PreludeMemo{.path = path, .mtime = mtime, .size = size, .hash = hash};
  return hash;
}

// A key unlike the pool's retires every idle shell, zeroes the live count and bumps the
// generation. Otherwise the newest idle shell is reused, or a new one is started if live_ is below
// limit, or nullptr is returned.
ShellHandle ShellPool::Acquire(int limit, const PoolKey& key, const ScriptContext& ctx) {
  std::vector<ShellHandle> retired;
  ShellHandle shell;
  uint64_t gen;
  bool start = false;
  {
    MutexLock lock(mu_);
    if (!key_ || *key_ != key) {
      retired = std::exchange(idle_, {});
      live_ = 0;
      key_ = key;
      ++gen_;
    }
    gen = gen_;
    if (!idle_.empty()) {
      shell = std::move(idle_.back());
      idle_.pop_back();
    } else if (live_ < limit) {
      // The slot is reserved under the lock before the slow start, so concurrent callers cannot
      // exceed limit. A failed start gives the slot back.
      ++live_;
      start = true;
    }
  }
  retired.clear();  // killed and reaped outside the lock
  if (start) {
    Result<ShellHandle> fresh = spawnPoolShell(key, ctx);
    if (!fresh) {
      // The batch reports "pool unavailable"; the cause is for the debug trace.
      DebugLine({"pool shell not started:", fresh.error()});
      MutexLock lock(mu_);
      live_ = std::max(live_ - 1, 0);
      return nullptr;
    }
    shell = std::move(*fresh);
  }
  // The generation of the decision: a shell started while the pool was retired is retired too.
  if (shell) shell->gen = gen;
  return shell;
}

// A shell returns to idle only if the key and generation still match, it is not broken, it has
// fewer than reuse_limit uses, and it is at most kShellMaxAge old. Otherwise its live slot is
// freed.
void ShellPool::Release(ShellHandle shell, int reuse_limit, const PoolKey& key) {
  {
    MutexLock lock(mu_);
    bool fit = key_ && *key_ == key && shell->gen == gen_ && !shell->broken &&
               shell->uses < reuse_limit && clock_.Now() - shell->born <= kShellMaxAge;
    if (fit) {
      idle_.push_back(std::move(shell));
      return;
    }
    live_ = std::max(live_ - 1, 0);
  }
  shell.reset();  // killed and reaped outside the lock
}

// Clearing key_ makes the next Acquire treat any key as new. The generation bump makes Release
// retire every shell still out.
void ShellPool::Invalidate() {
  std::vector<ShellHandle> retired;
  {
    MutexLock lock(mu_);
    retired = std::exchange(idle_, {});
    live_ = 0;
    key_.reset();
    ++gen_;
  }
  // The retired shells are killed and reaped here, outside the lock.
}

}  // namespace hivrel
