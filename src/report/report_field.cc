/*
 * Cleans user-given strings before they enter report text. cleanReportField trims a string, and
 * when it holds a tab, LF or CR it first turns each of those into a space, so that the string
 * cannot split a report line or field. cleanReportHost applies the same cleaning and then checks
 * the result against the host limits.
 */
#include "report/report_field.h"

#include "base/text.h"

namespace hivrel {

std::string cleanReportField(std::string_view s) {
  // The fast path only trims, so invalid UTF-8 bytes pass through unchanged. The rune-by-rune path
  // below replaces them.
  if (s.find_first_of("\t\n\r") == std::string_view::npos) return std::string(TrimSpace(s));
  std::string mapped;
  mapped.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    AppendRune(mapped, r == '\t' || r == '\n' || r == '\r' ? U' ' : r);
    s.remove_prefix(d.width);
  }
  return std::string(TrimSpace(mapped));
}

std::optional<std::string> cleanReportHost(std::string_view s) {
  std::string host = cleanReportField(s);
  // The length is checked in bytes after cleaning and trimming, so a host of only white space
  // comes out empty and is refused.
  if (host.empty() || host.size() > maxReportHostLength || host.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace hivrel
