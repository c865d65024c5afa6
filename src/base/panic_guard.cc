/*
 * Runs a callable inside a catch-all and, when it throws, logs the fault text and a stack trace
 * through msgLine, then returns.
 */
#include "base/panic_guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "base/log.h"

namespace hivrel {
namespace {

std::string stackTrace() {
  void* frames[64];
  // At most 64 frames are taken; backtrace_symbols returns one malloc'd block, released with free,
  // and a null result leaves the text empty.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols[i];
  }
  free(symbols);
  return out;
}

// Runs `fn`; on a fault calls `report` with the fault's text and the stack.
void guard(const std::function<void()>& fn,
           const std::function<void(std::string_view, std::string_view)>& report) {
  std::string fault;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The trace is taken after unwinding, so it lists the frames that led into guard rather than the
  // throwing frame.
  report(fault, stackTrace());
}

}  // namespace

void recoverPanic(std::string_view label, const std::function<void()>& fn) {
  guard(fn, [&](std::string_view fault, std::string_view stack) {
    msgLine({"Panic in ", label, ": ", fault, "\n", stack});
  });
}

void recoverFault(std::string_view prefix, const std::function<void()>& fn) {
  guard(fn, [&](std::string_view fault, std::string_view stack) {
    msgLine({prefix, fault, "\n", stack});
  });
}

}  // namespace hivrel
