// Parsing rules of the environment: the four on/off families and the numeric rules. Every
// rule trims surrounding white space first; word tests compare lower-cased text exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hivrel {

// A: default off, "0" "no" "off" "false" mean off (so "disabled" means on).
// B: default off, as A plus "disabled". C: default on, "0" "no" "off" "false" mean off.
// D: default on, as C plus "disabled". Any other value means on in every family.
enum class SwitchFamily { kA, kB, kC, kD };

bool ParseSwitch(SwitchFamily family, std::optional<std::string_view> raw);

// "0", "no", "off", "false" or "disabled" after trimming and lower-casing.
bool IsOffWord(std::string_view raw);

// A trimmed integer greater than 0, else `fallback`.
int64_t PositiveSecondsOr(std::optional<std::string_view> raw, int64_t fallback);

double SyncTargetFrom(std::optional<std::string_view> raw);
int64_t SeederWaitFrom(std::optional<std::string_view> raw);
int64_t ReregIntervalFrom(std::optional<std::string_view> raw);
int64_t RmSkewFrom(std::optional<std::string_view> raw);
int64_t MemMaxPctFrom(std::optional<std::string_view> raw);
int64_t ScriptsTimeoutFrom(std::optional<std::string_view> raw);
int64_t ScriptsReuseFrom(std::optional<std::string_view> raw);

inline constexpr int64_t kMaxSettingSeconds = 86400;

}  // namespace hivrel
