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

}  // namespace

void recoverPanic(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    msgLine({"Panic in ", label, ": ", e.what(), "\n", stackTrace()});
  } catch (...) {
    msgLine({"Panic in ", label, ": ", "unknown fault", "\n", stackTrace()});
  }
}

}  // namespace hivrel
