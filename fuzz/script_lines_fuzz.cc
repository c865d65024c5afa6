// Check script output from outside: any bytes give at most 100 counted lines, one record per
// counted line; report lines hold their rules (a known status, a host of 1 to 200 bytes
// without "/" or line breaks, a trimmed non-empty test, a value that is not all blank) and
// malformed lines are quoted whole runes only, at most 512 bytes, without tabs. A failure message's
// tail is a suffix of at most 512 bytes that does not start inside a rune.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/settings.h"
#include "fuzz_check.h"
#include "monitor/batch.h"
#include "monitor/script_runner.h"
#include "monitor/scripts.h"
#include "platform/clock.h"

namespace hivrel {
namespace {

constexpr std::string_view kName = "check.sh";
constexpr std::string_view kBadPrefix = "check.sh: bad report line ";
constexpr std::string_view kHint = " (want STATUS\\tHOST\\tTEST\\tVALUE)";

bool isTrimmed(std::string_view s) { return TrimSpace(s) == s; }

// Lines before the last line feed that hold a tab, at most 100.
int modelCount(std::string_view out) {
  size_t end = out.rfind('\n');
  if (end == std::string_view::npos) return 0;
  out = out.substr(0, end + 1);
  int counted = 0;
  while (!out.empty() && counted < kMaxCountedLines) {
    size_t nl = out.find('\n');
    if (out.substr(0, nl).find('\t') != std::string_view::npos) ++counted;
    out.remove_prefix(nl + 1);
  }
  return counted;
}

void checkRecord(const ScriptLine& line) {
  if (line.err.empty()) {
    FUZZ_CHECK(line.status <= 2);
    FUZZ_CHECK(!line.host.empty() && line.host.size() <= 200 && isTrimmed(line.host));
    FUZZ_CHECK(line.host.find_first_of("/\t\r\n") == std::string::npos);
    FUZZ_CHECK(!line.test.empty() && isTrimmed(line.test) &&
               line.test.find('\n') == std::string::npos);
    FUZZ_CHECK(!TrimSpace(line.value).empty());
    FUZZ_CHECK(line.value.find('\n') == std::string::npos);
    return;
  }
  FUZZ_CHECK(line.test == "check" && line.host.empty() && line.value.empty());
  std::string_view err = line.err;
  FUZZ_CHECK(err.starts_with(kBadPrefix) && err.ends_with(kHint));
  std::string_view quoted =
      err.substr(kBadPrefix.size(), err.size() - kBadPrefix.size() - kHint.size());
  FUZZ_CHECK(quoted.size() <= 512);
  FUZZ_CHECK(ToValidUTF8(quoted) == quoted);
  FUZZ_CHECK(quoted.find_first_of("\t\n") == std::string_view::npos);
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  static Settings settings(EnvSettings{}, "1", ExeFacts{}, "node1");
  // Every address has a name, so no run writes the unresolved-address log line.
  static SystemClock clock;
  static ScriptRunner runner(
      settings, [](const std::string&) { return std::string("named-host"); }, clock);
  const ScriptContext& ctx = runner.context();

  LineQueue queue(2 * kMaxCountedLines);
  int counted = parseScriptLines(ctx, kName, out, queue);
  FUZZ_CHECK(counted == modelCount(out));
  queue.Close();
  int records = 0;
  while (std::optional<ScriptLine> line = queue.Pop()) {
    checkRecord(*line);
    ++records;
  }
  FUZZ_CHECK(records == counted);

  std::string tail = messageTail(out);
  FUZZ_CHECK(tail.size() <= 512 && out.ends_with(tail));
  FUZZ_CHECK(size <= 512 ? tail == out
                         : tail.empty() || (static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80);
  return 0;
}
