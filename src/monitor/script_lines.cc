// What a script run adds to the report: its output lines, read as report lines or quoted back
// as malformed, and the failure line its error calls for.
#include <chrono>

#include "base/ip_text.h"
#include "base/log.h"
#include "base/text.h"
#include "monitor/scripts.h"
#include "net/hostname.h"

namespace hivrel {
namespace {

// Host names over 200 bytes are refused, whether a script wrote them or reverse lookup returned
// them.
constexpr size_t kMaxHostBytes = 200;
// Bad lines are quoted, and error messages are tailed, to at most this many bytes.
constexpr size_t kQuoteLimit = 512;
// An address is logged at most once in this many seconds, and the table forgets everything once it
// holds 256 addresses.
constexpr int64_t kUnresolvedLogInterval = 3600;
constexpr size_t kUnresolvedLogEntries = 256;
constexpr std::string_view kLineHint = " (want STATUS\\tHOST\\tTEST\\tVALUE)";

// The longest prefix of `s` of at most `limit` bytes that is valid UTF-8.
std::string_view validPrefix(std::string_view s, size_t limit) {
  size_t end = 0;
  while (end < s.size()) {
    DecodedRune r = DecodeRune(s.substr(end));
    bool invalid = r.rune == kRuneError && r.width == 1;  // a real U+FFFD is three bytes
    // Stops at the first undecodable byte as well as at the limit, so "v\xff rest" is quoted only
    // as far as "v".
    if (invalid || end + r.width > limit) break;
    end += r.width;
  }
  return s.substr(0, end);
}

std::optional<uint8_t> statusOf(std::string_view field) {
  // Trimmed and case-insensitive: " crit " gives 2, and anything else is no status.
  std::string upper = ToUpperAscii(TrimSpace(field));
  if (upper == "OK") return 0;
  if (upper == "WARN") return 1;
  if (upper == "CRIT") return 2;
  return std::nullopt;
}

// At most four fields: the last keeps any further tabs.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  // Splits on the first three tabs only: "a\tb\tc\td\te" gives a, b, c and "d\te". A line without
  // tabs gives one field.
  while (fields.size() < 3) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

std::optional<ScriptLine> reportLine(const ScriptContext& ctx, std::string_view name,
                                     const std::vector<std::string_view>& fields) {
  // Needs exactly four fields, a known status, a valid host and a non-blank value; otherwise the
  // caller quotes the line as bad. An empty test name falls back to the base name, so
  // "check_fans.sh" reports test "check_fans".
  if (fields.size() != 4) return std::nullopt;
  std::optional<uint8_t> status = statusOf(fields[0]);
  std::optional<std::string> host = validScriptHost(fields[1]);
  // The value is kept as the script wrote it; only an all-blank one is refused.
  std::string_view value = fields[3];
  if (!status || !host || TrimSpace(value).empty()) return std::nullopt;
  std::string test(TrimSpace(fields[2]));
  if (test.empty()) test = scriptBase(name);
  return ScriptLine{.status = *status,
                    .host = resolveForeignHost(ctx, *host),
                    .test = std::move(test),
                    .value = std::string(value),
                    .err = {}};
}

std::string badLineText(std::string_view name, std::string_view line) {
  // Tabs become spaces so the quote reads as one line, and it is cut to whole UTF-8 runes within
  // 512 bytes before the hint is added.
  std::string shown(TrimSpace(line));
  for (char& c : shown) {
    if (c == '\t') c = ' ';
  }
  return std::string(name) + ": bad report line " + std::string(validPrefix(shown, kQuoteLimit)) +
         std::string(kLineHint);
}

}  // namespace

std::string scriptBase(std::string_view name) {
  // At most one extension is stripped, matched case-sensitively: "x.py.sh" becomes "x.py", and
  // "x.SH" stays.
  for (std::string_view ext :
       {".sh", ".bash", ".zsh", ".py", ".pl", ".rb", ".bat", ".cmd", ".ps1"}) {
    if (name.ends_with(ext)) return std::string(name.substr(0, name.size() - ext.size()));
  }
  return std::string(name);
}

bool isBackup(std::string_view name) {
  return name.ends_with("~") || name.ends_with(".bak") || name.ends_with(".orig") ||
         name.ends_with(".swp");
}

std::optional<std::string> validScriptHost(std::string_view host) {
  std::string blanked(host);
  for (char& c : blanked) {
    // Each tab, CR or LF becomes one space, so inner ones survive as spaces: "a\tb\r\nc" gives "a
    // b  c".
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  std::string_view trimmed = TrimSpace(blanked);
  if (trimmed.empty() || trimmed.size() > kMaxHostBytes ||
      trimmed.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string resolveForeignHost(const ScriptContext& ctx, const std::string& host) {
  // A zone after '%' is ignored for the IP test, but the whole string, zone included, is looked up
  // and kept if it stays unresolved.
  std::string_view address = std::string_view(host).substr(0, host.find('%'));
  if (!isIPLiteral(address)) return host;
  std::string name = ctx.lookup_name ? ctx.lookup_name(host) : "";
  // The name must also meet the script-host rules on length and '/'. A name that only echoes the
  // address is refused as well, so the address is kept and logged.
  if (UsableIdentity(name) && name.size() <= kMaxHostBytes && name.find('/') == std::string::npos) {
    return name;
  }
  noteUnresolvedIP(ctx, host);
  return host;
}

// Stamps the address and returns true when it is new or was last stamped 3600 s or more ago:
// stamped at 10000, it is due again at 13600 but not at 13599. Reaching 256 entries clears every
// stamp. mu_ serializes callers.
bool UnresolvedLog::Due(const std::string& address, int64_t now) {
  MutexLock lock(mu_);
  if (logged_.size() >= kUnresolvedLogEntries) logged_.clear();
  auto it = logged_.find(address);
  if (it != logged_.end() && now - it->second < kUnresolvedLogInterval) return false;
  logged_[address] = now;
  return true;
}

void noteUnresolvedIP(const ScriptContext& ctx, const std::string& address) {
  // Whole seconds on the runner's clock, so a fake clock drives the hourly limit.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock.Now().time_since_epoch()).count();
  if (ctx.unresolved.Due(address, now)) {
    msgLine({"script foreign host kept as IP (no PTR for ", address, ")"});
  }
}

int parseScriptLines(const ScriptContext& ctx, std::string_view name, std::string_view out,
                     LineQueue& queue) {
  // Text after the last line feed is an unfinished line and is dropped; output with no line feed
  // yields nothing.
  size_t end = out.rfind('\n');
  if (end == std::string_view::npos) return 0;
  std::string_view rest = out.substr(0, end + 1);
  int counted = 0;
  // At most kMaxCountedLines lines are counted and queued; lines without a tab are skipped before
  // counting, so they never use up the limit.
  while (!rest.empty() && counted < kMaxCountedLines) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2) continue;
    ++counted;
    if (std::optional<ScriptLine> report = reportLine(ctx, name, fields)) {
      queue.Push(std::move(*report));
    } else {
      // A counted line that isn't a report still gives one entry: a failure that quotes it under
      // the script's test name.
      queue.Push(ScriptLine::Failure(scriptBase(name), badLineText(name, line)));
    }
  }
  return counted;
}

std::string messageTail(std::string_view message) {
  // Keeps the last 512 bytes, then drops leading continuation bytes so the tail starts on a rune.
  // For 600 bytes of two-byte runes plus "z", the cut falls at odd offset 89, one byte goes, and
  // 511 bytes remain.
  if (message.size() <= kQuoteLimit) return std::string(message);
  message.remove_prefix(message.size() - kQuoteLimit);
  while (!message.empty() && (static_cast<unsigned char>(message[0]) & 0xC0) == 0x80) {
    message.remove_prefix(1);
  }
  return std::string(message);
}

void foldRunResult(const ScriptContext& ctx, std::string_view name, const RunOutcome& run,
                   LineQueue& queue) {
  // Lines are queued first, so any failure line follows them. A deadline error adds its line
  // whatever was counted. Any other error adds one only when no line was counted, quoting the
  // trimmed stderr, or the error's message if stderr is blank.
  int counted = parseScriptLines(ctx, name, run.out, queue);
  if (!run.error) return;
  std::string test = scriptBase(name);
  if (isDeadline(run.error)) {
    queue.Push(ScriptLine::Failure(
        test,
        std::string(name) + (run.started ? ": timed out" : ": not started (deadline expired)")));
    return;
  }
  if (counted > 0) return;
  std::string_view message = TrimSpace(run.err);
  if (message.empty()) message = run.error->message();
  queue.Push(ScriptLine::Failure(test, std::string(name) + ": " + messageTail(message)));
}

}  // namespace hivrel
