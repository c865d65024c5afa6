/*
 * Turns raw environment texts into setting values: on/off words, range-checked and capped
 * integers, a capped real sync target, and plain or trimmed text. A rule gives nullopt for a value
 * it cannot use, and the default then stays.
 */
#include "config/switches.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace hivrel {
namespace {

// Empty after trimming is unusable; only the four off words and "disabled" are special, so "00",
// "n" or "yes" mean on, and the flag sets the family's reading of "disabled".
std::optional<bool> switchWord(std::string_view raw, bool disabled_means_off) {
  std::string v = ToLowerAscii(TrimSpace(raw));
  if (v.empty()) return std::nullopt;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "disabled") return !disabled_means_off;
  return true;
}

}  // namespace

std::optional<bool> SwitchAC(std::string_view raw) { return switchWord(raw, false); }
std::optional<bool> SwitchBD(std::string_view raw) { return switchWord(raw, true); }

bool IsOffWord(std::string_view raw) {
  std::string v = ToLowerAscii(TrimSpace(raw));
  return v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled";
}

std::optional<int64_t> PositiveSeconds(std::string_view raw) {
  std::optional<int64_t> n = ParseInt64(TrimSpace(raw));
  if (n && *n > 0) return n;
  return std::nullopt;
}

std::optional<double> SyncTargetFrom(std::string_view raw) {
  std::optional<double> v = ParseReal(TrimSpace(raw));
  // Infinity passes this check and is capped to 86400.
  if (!v || !(*v > 0)) return std::nullopt;  // NaN fails the comparison too
  return std::min(*v, double{kMaxSettingSeconds});
}

std::optional<int64_t> SeederWaitFrom(std::string_view raw) {
  // Checked first because "0" is an off word here, which PositiveSeconds alone would refuse.
  if (IsOffWord(raw)) return 0;
  std::optional<int64_t> n = PositiveSeconds(raw);
  if (n) return std::min(*n, kMaxSettingSeconds);
  return std::nullopt;
}

std::optional<int64_t> ReregIntervalFrom(std::string_view raw) {
  std::optional<int64_t> n = ParseInt64(TrimSpace(raw));
  if (!n) return std::nullopt;
  // Negatives are clamped to 0 rather than refused: "-3" gives 0.
  return std::max<int64_t>(*n, 0);
}

std::optional<int64_t> RmSkewFrom(std::string_view raw) {
  std::optional<int64_t> n = ParseInt64(TrimSpace(raw));
  if (n && *n >= 0) return n;
  return std::nullopt;
}

std::optional<int64_t> MemMaxPctFrom(std::string_view raw) {
  // Off words give 0, but a negative number is refused: "-2" keeps the default.
  if (IsOffWord(raw)) return 0;
  std::optional<int64_t> n = ParseInt64(TrimSpace(raw));
  if (n && *n >= 0) return std::min<int64_t>(*n, 100);
  return std::nullopt;
}

std::optional<int64_t> ScriptsTimeoutFrom(std::string_view raw) {
  std::optional<int64_t> n = PositiveSeconds(raw);
  if (n) return std::min(*n, kMaxSettingSeconds);
  return std::nullopt;
}

std::optional<int64_t> ScriptsReuseFrom(std::string_view raw) {
  std::optional<int64_t> n = ParseInt64(TrimSpace(raw));
  if (!n || *n < 1) return std::nullopt;
  return std::min<int64_t>(*n, 100000);
}

std::optional<std::string> TrimmedText(std::string_view raw) { return std::string(TrimSpace(raw)); }

std::optional<std::string> RawText(std::string_view raw) { return std::string(raw); }

// Compared without trimming or lower-casing; any other set value gives false, not nullopt.
std::optional<bool> DebugWord(std::string_view raw) { return raw == kDebugSwitchValue; }

}  // namespace hivrel
