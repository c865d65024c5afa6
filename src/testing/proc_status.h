// One number of this process's /proc/self/status ("VmRSS", "Threads", ...), for tests that
// bound what the process holds; -1 when the field is missing.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace hivrel::testing {

inline int64_t ProcStatusValue(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace hivrel::testing
