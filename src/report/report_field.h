// Cleaning of free-text report fields given by users: tabs and line breaks would split a
// report line, so they become spaces, and surrounding white space goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

inline constexpr size_t maxReportHostLength = 200;

// `s` trimmed; when it holds a tab, LF or CR, each of those becomes one space first (rune by
// rune, so invalid UTF-8 bytes become U+FFFD).
std::string cleanReportField(std::string_view s);
// cleanReportField(s) when that is 1 to 200 bytes long and free of "/"; else empty.
std::optional<std::string> cleanReportHost(std::string_view s);

}  // namespace hivrel
