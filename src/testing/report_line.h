// One report line in one call, for tests that build pages by hand.
#pragma once

#include <cstdint>
#include <string>

#include "report/report.h"

namespace hivrel::testing {

inline Line L(std::string host, uint8_t status, std::string test, std::string value = "v") {
  return Line{std::move(host), std::move(test), status, std::move(value)};
}

}  // namespace hivrel::testing
