// One report line in one call, for tests that build pages by hand, and a page read back as
// short texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"

namespace hivrel::testing {

inline Line L(std::string host, uint8_t status, std::string test, std::string value = "v") {
  return Line{std::move(host), std::move(test), status, std::move(value)};
}

// "status test value" for every line of `report`.
inline std::vector<std::string> StatusLinesOf(const Report& report) {
  std::vector<std::string> out;
  for (const Line& line : report.page()) {
    out.push_back(std::to_string(line.Status) + " " + line.Test + " " + line.Value);
  }
  return out;
}

}  // namespace hivrel::testing
