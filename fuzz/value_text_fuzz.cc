// Values from other hosts' reports as the dashboard lists them: a shortened value is at most
// 160 bytes, keeps a short value as it is, and never splits a character of a valid text; the
// escaped HTML carries no markup character of its own beyond the one "show full value" control.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "web/views/views.h"

namespace {

bool validUTF8(std::string_view s) { return hivrel::ToValidUTF8(s) == s; }

size_t count(std::string_view s, char c) { return std::count(s.begin(), s.end(), c); }

bool onlyEntities(std::string_view s) {
  if (s.find_first_of("<>\"'") != std::string_view::npos) return false;
  for (size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1)) {
    std::string_view rest = s.substr(at);
    if (!rest.starts_with("&amp;") && !rest.starts_with("&#39;") && !rest.starts_with("&lt;") &&
        !rest.starts_with("&gt;") && !rest.starts_with("&#34;")) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  if (size == 0) return 0;
  // The first byte picks the test and whether another host reported the line.
  std::string_view test = (data[0] & 1) ? "RTT" : "disk";
  std::string_view reporter = (data[0] & 2) ? "mon'<1>" : "web&\"1\"";
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string shown = summarizeValue(test, value);
  FUZZ_CHECK(shown.size() <= 160);
  if (validUTF8(value)) FUZZ_CHECK(validUTF8(shown));
  if (test != "RTT") {
    if (value.size() <= 160) {
      FUZZ_CHECK(shown == value);
    } else {
      FUZZ_CHECK(shown.ends_with("\u2026"));
      std::string_view kept = std::string_view(shown).substr(0, shown.size() - 3);
      FUZZ_CHECK(value.starts_with(kept));
      if (validUTF8(value)) FUZZ_CHECK(kept.size() >= 154);
    }
  }

  FUZZ_CHECK(onlyEntities(htmlEscape(value)));
  std::string html = valueHTML("web&\"1\"", test, reporter, value);
  size_t control = html.find("<span class=\"more\"");
  if (control == std::string::npos) {
    FUZZ_CHECK(onlyEntities(html));
  } else {
    FUZZ_CHECK(onlyEntities(std::string_view(html).substr(0, control)));
    std::string_view markup = std::string_view(html).substr(control);
    FUZZ_CHECK(count(markup, '<') == 2 && count(markup, '>') == 2);
    FUZZ_CHECK(count(markup, '\'') == 0);
    FUZZ_CHECK(count(markup, '"') == (reporter == "web&\"1\"" ? 10u : 12u));
  }
  return 0;
}
