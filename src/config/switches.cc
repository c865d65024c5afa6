#include "config/switches.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace hivrel {
namespace {

std::string trimmedLower(std::optional<std::string_view> raw) {
  return raw ? ToLowerAscii(TrimSpace(*raw)) : std::string();
}

std::optional<int64_t> trimmedInt(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return ParseInt64(TrimSpace(*raw));
}

}  // namespace

bool IsOffWord(std::string_view raw) {
  std::string v = ToLowerAscii(TrimSpace(raw));
  return v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled";
}

bool ParseSwitch(SwitchFamily family, std::optional<std::string_view> raw) {
  std::string v = trimmedLower(raw);
  bool default_on = family == SwitchFamily::kC || family == SwitchFamily::kD;
  if (v.empty()) return default_on;
  bool disabled_counts = family == SwitchFamily::kB || family == SwitchFamily::kD;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "disabled" && disabled_counts) return false;
  return true;
}

int64_t PositiveSecondsOr(std::optional<std::string_view> raw, int64_t fallback) {
  std::optional<int64_t> n = trimmedInt(raw);
  return n && *n > 0 ? *n : fallback;
}

double SyncTargetFrom(std::optional<std::string_view> raw) {
  std::optional<double> v = raw ? ParseReal(TrimSpace(*raw)) : std::nullopt;
  if (!v || !(*v > 0)) return 60;  // NaN fails the comparison too
  return std::min(*v, double{kMaxSettingSeconds});
}

int64_t SeederWaitFrom(std::optional<std::string_view> raw) {
  std::string v = trimmedLower(raw);
  if (v.empty()) return 600;
  if (IsOffWord(v)) return 0;
  std::optional<int64_t> n = ParseInt64(v);
  if (n && *n > 0) return std::min(*n, kMaxSettingSeconds);
  return 600;
}

int64_t ReregIntervalFrom(std::optional<std::string_view> raw) {
  std::optional<int64_t> n = trimmedInt(raw);
  if (!n) return 60;
  return *n > 0 ? *n : 0;
}

int64_t RmSkewFrom(std::optional<std::string_view> raw) {
  std::optional<int64_t> n = trimmedInt(raw);
  return n && *n >= 0 ? *n : 600;
}

int64_t MemMaxPctFrom(std::optional<std::string_view> raw) {
  std::string v = trimmedLower(raw);
  if (v.empty()) return 5;
  if (IsOffWord(v)) return 0;
  std::optional<int64_t> n = ParseInt64(v);
  if (n && *n >= 0) return std::min<int64_t>(*n, 100);
  return 5;
}

int64_t ScriptsTimeoutFrom(std::optional<std::string_view> raw) {
  return std::min(PositiveSecondsOr(raw, 15), kMaxSettingSeconds);
}

int64_t ScriptsReuseFrom(std::optional<std::string_view> raw) {
  std::optional<int64_t> n = trimmedInt(raw);
  if (!n || *n < 1) return 200;
  return std::min<int64_t>(*n, 100000);
}

}  // namespace hivrel
