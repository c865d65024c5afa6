// Latency codes: one byte per round-trip time on a logarithmic scale (1 to 249, about 6.4% a
// step, 249 at about 4.7 s), plus 253 for a failed session, 254 for a failed connection and
// 255 for a flapping link. This file holds the pure rules around them: the scale, the warn,
// crit and hard thresholds, severities, the "RTT" report value (its writer and parser) and the
// display texts the dashboard shows. Nothing here has state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hivrel {

inline constexpr uint8_t kCodeSessionFailed = 253;
inline constexpr uint8_t kCodeConnectFailed = 254;
inline constexpr uint8_t kCodeFlap = 255;
inline constexpr uint8_t kMaxLatencyCode = 249;
inline constexpr size_t kMaxRTTPairs = 128;

// The code of a round-trip time in microseconds.
uint8_t CodeFromRTTUS(double us);
// The milliseconds a latency code (below 253) stands for.
double CodeMs(uint8_t code);
// Exactly two hexadecimal digits, either case; empty otherwise.
std::optional<uint8_t> CodeFromHex(std::string_view text);
// "%02X".
std::string CodeHex(uint8_t code);

struct RTTThresholds {
  uint8_t warn = 0, crit = 0, hard = 0;
};
// The code of a whole number of milliseconds given as text; `default_ms` unless the trimmed
// text is a positive integer.
uint8_t thresholdCode(std::optional<std::string_view> text, int64_t default_ms);
// The three thresholds from their variables' texts (unset: empty), warn at most crit and hard
// at least crit. Defaults 10, 50 and 1000 ms give 150, 176 and 224.
RTTThresholds ComputeThresholds(std::optional<std::string_view> warn_ms,
                                std::optional<std::string_view> crit_ms,
                                std::optional<std::string_view> hard_ms);
// 2 from crit up, 1 from warn up, else 0; failure codes are 2.
uint8_t SeverityOfCode(uint8_t code, const RTTThresholds& t);

struct RTTPair {
  std::string Host;
  uint8_t Code = 0;
  bool operator==(const RTTPair&) const = default;
};

// The "RTT" value: the highest code, then "host:code" items, highest code first (ties by host
// name), at most 128; empty for no pairs.
std::string encodeRTTPairs(std::vector<RTTPair> pairs);
struct ParsedRTT {
  uint8_t head = 0;
  std::vector<RTTPair> pairs;
};
// Reads a value as encodeRTTPairs writes it; malformed items are skipped, a malformed head is 0.
ParsedRTT ParseRTTValue(std::string_view value);

// Milliseconds as the dashboard shows them: "1.5s", "12ms", "1.2ms", "850µs".
std::string fmtMs(double ms);
// The value with every code in its display form (milliseconds, or SESS, FAIL, FLAP); a text
// that is not an "RTT" value comes back unchanged.
std::string rttValueToMs(std::string_view value);

// The environment readers of the latency settings, fed the variable's text (unset: empty).
// A positive whole number of seconds, else `default_seconds`.
int64_t envSeconds(std::optional<std::string_view> text, int64_t default_seconds);
// Empty: `fallback`; "0", "no", "off", "false" (any case): false; anything else: true.
bool envBool(std::optional<std::string_view> text, bool fallback);

}  // namespace hivrel
