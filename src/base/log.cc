/*
 * Writes log lines to one descriptor under a process-wide mutex, so lines from different threads
 * never interleave. Pieces are joined with single spaces, and trace lines add colour, the caller's
 * qualified function name, file and line. The debug flag gates DebugLine and the In/Out traces,
 * and SIGUSR1 flips it once InstallDebugToggle has run.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hivrel {
namespace {

std::mutex g_write_mu;
std::atomic<int> g_log_fd{STDERR_FILENO};
std::atomic<bool> g_debug{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGUSR1 handler flips this flag");

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

void writeWhole(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  int fd = g_log_fd.load();
  // The loop is needed because write may accept only part of the line: EINTR retries, and any
  // other failure or a zero-byte write drops the rest.
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere else to report a failing log.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

template <typename N>
void appendNumber(std::string& out, N n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  if (ec == std::errc()) out.append(buf, end);
}

// It touches only the lock-free atomic, so it may run as a signal handler.
void onSigusr1(int) { g_debug.store(!g_debug.load()); }

void trace(std::string_view marker, LogPieces extras, const std::source_location& where) {
  if (!g_debug.load(std::memory_order_relaxed)) return;
  writeWhole(TraceLine(marker, extras, where));
}

}  // namespace

void LogPiece::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      break;
    case Kind::kSigned:
      appendNumber(out, signed_);
      break;
    case Kind::kUnsigned:
      appendNumber(out, unsigned_);
      break;
    case Kind::kReal:
      appendNumber(out, real_);
      break;
  }
}

std::string FormatLogLine(LogPieces pieces) {
  std::string line;
  line.reserve(128);
  bool first = true;
  for (const LogPiece& piece : pieces) {
    if (!first) line.push_back(' ');
    first = false;
    piece.AppendTo(line);
  }
  line.push_back('\n');
  return line;
}

void msgLine(LogPieces pieces) { writeWhole(FormatLogLine(pieces)); }

void DebugLine(LogPieces pieces) {
  if (g_debug.load(std::memory_order_relaxed)) msgLine(pieces);
}

void Err(LogPieces pieces) {
  msgLine(pieces);
  // _Exit ends the process at once, without destructors or atexit handlers, after the line has
  // been written.
  std::_Exit(1);
}

int SetLogFd(int fd) { return g_log_fd.exchange(fd); }

bool DebugSwitchFromEnv(const char* value) {
  return value != nullptr && std::string_view(value) == kDebugSwitchValue;
}

bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }

void SetDebugEnabled(bool on) { g_debug.store(on); }

void InstallDebugToggle() {
  struct sigaction sa {};
  sa.sa_handler = onSigusr1;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted by the toggle resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
}

std::string QualifiedName(std::string_view signature) {
  // The parameter list is the first "(" outside template brackets; the return type, if any,
  // ends at the last space outside brackets before it.
  int depth = 0;
  size_t open = std::string_view::npos;
  // For "std::vector<int> ns::Foo::run(int)" the scan stops at the "(" after run, and the backward
  // scan cuts at the space after ">", giving "ns::Foo::run".
  for (size_t i = 0; i < signature.size() && open == std::string_view::npos; ++i) {
    char c = signature[i];
    if (c == '<' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ']' || c == '}') --depth;
    if (c == '(' && depth == 0) {
      // "operator()" names its own parentheses.
      bool is_call_operator = signature.substr(0, i).ends_with("operator") &&
                              i + 1 < signature.size() && signature[i + 1] == ')';
      // For "operator()" the ")" is skipped as well, so the search goes on to the parameter list
      // that follows.
      if (is_call_operator) {
        ++i;
        continue;
      }
      open = i;
    }
  }
  std::string_view name = signature.substr(0, open);
  depth = 0;
  // The backward scan also counts parentheses, so spaces inside bracketed parts of the name do not
  // end it.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '>' || c == ']' || c == '}' || c == ')') ++depth;
    if (c == '<' || c == '[' || c == '{' || c == '(') --depth;
    if (c == ' ' && depth == 0) return std::string(name.substr(i + 1));
  }
  // No space outside brackets means there is no return type, as in a constructor's signature.
  return std::string(name);
}

std::string TraceLine(std::string_view marker, LogPieces extras,
                      const std::source_location& where) {
  std::string line;
  line.reserve(128);
  line.append(kRed);
  line.append(marker);
  line.push_back(' ');
  for (const LogPiece& extra : extras) {
    extra.AppendTo(line);
    line.push_back(' ');
  }
  std::string_view function = where.function_name();
  // The name, file and line appear only when a function name was supplied.
  if (!function.empty()) {
    line.append(" : ");
    line.append(QualifiedName(function));
    line.append("        ");
    line.append(where.file_name());
    line.push_back(' ');
    appendNumber(line, where.line());
  }
  line.append(kReset);
  line.push_back('\n');
  return line;
}

// The leading space pads " IN" to the width of "OUT", so traced lines align.
void In(LogPieces extras, std::source_location where) { trace(" IN", extras, where); }

void Out(LogPieces extras, std::source_location where) { trace("OUT", extras, where); }

}  // namespace hivrel
