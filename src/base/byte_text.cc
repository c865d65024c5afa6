#include "base/byte_text.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace hivrel {

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (!(bytes >= 1)) return "0B";
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  // Whole values keep no decimal; "%.0f" rather than an integer conversion so that an
  // exabyte count beyond the range of int still prints.
  char text[64];
  std::snprintf(text, sizeof text, bytes == std::floor(bytes) ? "%.0f%s" : "%.1f%s", bytes,
                kUnits[unit]);
  return text;
}

}  // namespace hivrel
