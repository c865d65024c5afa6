/*
 * Maps round-trip times in microseconds to one-byte codes on a logarithmic scale and back, and
 * turns the threshold variables' texts into codes and severities. It also writes, parses and
 * displays the space-separated "RTT" value of "host:code" items. The writer, the parser and the
 * display rewrite all rely on the same exactly-two-hex-digit code form. Every function is pure.
 */
#include "latency/rtt_code.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace hivrel {
namespace {

// 249 steps over log2 of about 4.7 s in microseconds.
constexpr double kScale = 11.189251129035883;

constexpr int64_t kDefaultWarnMs = 10;
constexpr int64_t kDefaultCritMs = 50;
constexpr int64_t kDefaultHardMs = 1000;

// Accepts only a trimmed positive whole number. Unset, unparsable, zero and negative texts all
// give nothing, so callers fall back to their defaults.
std::optional<int64_t> positiveInt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::optional<int64_t> v = ParseInt64(TrimSpace(*text));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// The three failure codes get fixed names, and every other code is shown as its milliseconds.
std::string displayForm(uint8_t code) {
  switch (code) {
    case kCodeSessionFailed:
      return "SESS";
    case kCodeConnectFailed:
      return "FAIL";
    case kCodeFlap:
      return "FLAP";
    default:
      return fmtMs(CodeMs(code));
  }
}

}  // namespace

uint8_t CodeFromRTTUS(double us) {
  // The negated comparison also sends NaN, zero and negative times to code 1.
  if (!(us > 1)) return 1;  // NaN too
  // For 1000 µs: log2 is about 9.966, times the scale about 111.5, rounded 112, plus one gives
  // 113.
  double code = std::round(kScale * std::log2(us)) + 1;
  // The cap keeps codes at or below 249, clear of the failure codes. 5 s would round to 250 and
  // becomes 249.
  return static_cast<uint8_t>(std::min<double>(code, kMaxLatencyCode));
}

// The inverse of the scale: code 150 gives about 10200 µs, shown as 10 ms.
double CodeMs(uint8_t code) { return std::exp2((code - 1) / kScale) / 1000; }

std::optional<uint8_t> CodeFromHex(std::string_view text) {
  // Two hex digits reach at most 255, so the cast below never truncates.
  if (text.size() != 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<uint8_t>(value);
}

std::string CodeHex(uint8_t code) {
  char buf[3];
  // Three bytes hold the two digits and the terminator, and any byte fits in two hex digits.
  std::snprintf(buf, sizeof buf, "%02X", code);
  return buf;
}

uint8_t thresholdCode(std::optional<std::string_view> text, int64_t default_ms) {
  // Milliseconds become microseconds here, so the thresholds share the latency scale.
  int64_t ms = positiveInt(text).value_or(default_ms);
  return CodeFromRTTUS(static_cast<double>(ms) * 1000);
}

RTTThresholds ComputeThresholds(std::optional<std::string_view> warn_ms,
                                std::optional<std::string_view> crit_ms,
                                std::optional<std::string_view> hard_ms) {
  RTTThresholds t;
  // Crit is computed first because the other two are clamped to it. A warn of 100 ms gives 187,
  // which comes down to crit's 176.
  t.crit = thresholdCode(crit_ms, kDefaultCritMs);
  t.warn = std::min(thresholdCode(warn_ms, kDefaultWarnMs), t.crit);
  t.hard = std::max(thresholdCode(hard_ms, kDefaultHardMs), t.crit);
  return t;
}

uint8_t SeverityOfCode(uint8_t code, const RTTThresholds& t) {
  // Crit is at most 249, so the failure codes 253 to 255 always get severity 2.
  if (code >= t.crit) return 2;
  if (code >= t.warn) return 1;
  return 0;
}

std::string encodeRTTPairs(std::vector<RTTPair> pairs) {
  if (pairs.empty()) return "";
  // Sorting highest code first makes pairs[0] the head and lets truncation keep the 128 highest.
  // Ties order by host so the text is the same for any input order.
  std::sort(pairs.begin(), pairs.end(), [](const RTTPair& a, const RTTPair& b) {
    if (a.Code != b.Code) return a.Code > b.Code;
    return a.Host < b.Host;
  });
  if (pairs.size() > kMaxRTTPairs) pairs.resize(kMaxRTTPairs);
  std::string out = CodeHex(pairs[0].Code);
  for (const RTTPair& p : pairs) out += " " + p.Host + ":" + CodeHex(p.Code);
  return out;
}

ParsedRTT ParseRTTValue(std::string_view value) {
  ParsedRTT out;
  std::vector<std::string_view> fields = Fields(value);
  if (fields.empty()) return out;
  // A bad head becomes 0 but does not stop the items from being read.
  out.head = CodeFromHex(fields[0]).value_or(0);
  for (size_t i = 1; i < fields.size(); ++i) {
    size_t colon = fields[i].find(':');
    // An item needs a non-empty host before its first colon. The code after the colon must be
    // exactly two hex digits, so "b:1" and "c:" are skipped.
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::optional<uint8_t> code = CodeFromHex(fields[i].substr(colon + 1));
    if (!code) continue;
    out.pairs.push_back({std::string(fields[i].substr(0, colon)), *code});
  }
  return out;
}

std::string fmtMs(double ms) {
  char buf[32];
  // Four bands: seconds with one decimal, whole milliseconds from 10 ms, one decimal from 1 ms,
  // and whole microseconds below that. For example, 12.5 rounds to "13ms" and 0.85 gives "850µs".
  if (ms >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1fs", ms / 1000);
  } else if (ms >= 10) {
    std::snprintf(buf, sizeof buf, "%.0fms", std::round(ms));
  } else if (ms >= 1) {
    std::snprintf(buf, sizeof buf, "%.1fms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.0fµs", std::round(ms * 1000));
  }
  return buf;
}

std::string rttValueToMs(std::string_view value) {
  size_t blank = value.find(' ');
  // A value always has a blank after its head, so "96" alone counts as plain text. "up 3 days"
  // fails at the head because "up" is not hex.
  if (blank == std::string_view::npos) return std::string(value);
  std::optional<uint8_t> head = CodeFromHex(value.substr(0, blank));
  if (!head) return std::string(value);
  std::string out = displayForm(*head);
  // Items are rejoined with single blanks. Any item that is not host:code, such as "junk", is
  // copied unchanged.
  std::vector<std::string_view> fields = Fields(value.substr(blank));
  for (std::string_view f : fields) {
    out += ' ';
    size_t colon = f.find(':');
    std::optional<uint8_t> code;
    if (colon != std::string_view::npos && colon > 0) code = CodeFromHex(f.substr(colon + 1));
    if (code) {
      out.append(f.substr(0, colon + 1)).append(displayForm(*code));
    } else {
      out.append(f);
    }
  }
  return out;
}

int64_t envSeconds(std::optional<std::string_view> text, int64_t default_seconds) {
  return positiveInt(text).value_or(default_seconds);
}

bool envBool(std::optional<std::string_view> text, bool fallback) {
  if (!text) return fallback;
  // A blank text counts as unset. Any value other than the four off words is true.
  std::string v = ToLowerAscii(TrimSpace(*text));
  if (v.empty()) return fallback;
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace hivrel
