// The console log and the debug trace. The only log is standard error: one line per event,
// built in memory and written in one write under one process-wide mutex, so lines from
// concurrent tasks never interleave. The log is the one mutable global of the process.
//
// A line is a list of pieces, each in its default text form (text as is, integers in decimal,
// reals in shortest form, booleans as true/false, errors by their message), joined with exactly
// one space: the pieces "I am known as: " and "web01" give two spaces after the colon.
//
// Debug tracing adds red " IN"/"OUT" lines for traced operations while the debug switch is on.
// The switch is an atomic flag, read with one load; SIGUSR1 toggles it (see InstallDebugToggle).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hivrel {

class LogPiece {
 public:
  LogPiece(const char* text) : kind_(Kind::kText), text_(text) {}
  LogPiece(std::string_view text) : kind_(Kind::kText), text_(text) {}
  LogPiece(const std::string& text) : kind_(Kind::kText), text_(text) {}
  LogPiece(const Error& error) : kind_(Kind::kText), text_(error.message()) {}
  LogPiece(bool b) : kind_(Kind::kText), text_(b ? "true" : "false") {}
  template <std::signed_integral I>
  LogPiece(I i) : kind_(Kind::kSigned), signed_(i) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) LogPiece(U u) : kind_(Kind::kUnsigned), unsigned_(u) {}
  LogPiece(double d) : kind_(Kind::kReal), real_(d) {}

  void AppendTo(std::string& out) const;

 private:
  enum class Kind { kText, kSigned, kUnsigned, kReal };
  Kind kind_;
  std::string_view text_;
  union {
    int64_t signed_;
    uint64_t unsigned_;
    double real_ = 0;
  };
};

using LogPieces = std::initializer_list<LogPiece>;

// The line msgLine writes for these pieces, newline included.
std::string FormatLogLine(LogPieces pieces);

// Writes one log line to standard error.
void msgLine(LogPieces pieces);

// msgLine only while debug tracing is on.
void DebugLine(LogPieces pieces);

// msgLine, then ends the process with exit status 1.
[[noreturn]] void Err(LogPieces pieces);

// Redirects log output to another descriptor (tests); returns the previous one.
int SetLogFd(int fd);

// The debug switch: on only when DEBUG holds exactly this value.
inline constexpr std::string_view kDebugSwitchValue = "qvt417";
bool DebugSwitchFromEnv(const char* value);
bool DebugEnabled();
void SetDebugEnabled(bool on);
// Installs a SIGUSR1 handler that flips the debug switch.
void InstallDebugToggle();

// The trace line for marker " IN" or "OUT" of the operation at `where`, bytes as written.
std::string TraceLine(std::string_view marker, LogPieces extras, const std::source_location& where);
// The qualified name of a function from the compiler's signature text:
// "hivrel::Result<int> hivrel::Node::Run(int)" gives "hivrel::Node::Run".
std::string QualifiedName(std::string_view signature);

// Entry and exit trace lines of the calling operation; one flag test when tracing is off.
void In(LogPieces extras = {}, std::source_location where = std::source_location::current());
void Out(LogPieces extras = {}, std::source_location where = std::source_location::current());

// Writes the IN line where it is declared and the OUT line on every way out of the scope.
class TraceScope {
 public:
  explicit TraceScope(std::source_location where = std::source_location::current())
      : where_(where) {
    In({}, where_);
  }
  ~TraceScope() { Out({}, where_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::source_location where_;
};

}  // namespace hivrel
