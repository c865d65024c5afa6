/*
 * Environment variables, the running executable's path and symlink resolution for Linux, each
 * giving an empty result rather than an error.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/env.h"

namespace hivrel {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string OsExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating NUL, and a result that fills the whole buffer may be cut short,
  // so it counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string ResolveSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace hivrel
