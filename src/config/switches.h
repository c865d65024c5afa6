// Parsing rules of the environment: the on/off words and the numeric rules. Every rule trims
// surrounding white space first; word tests compare lower-cased text exactly. A rule gives
// nullopt for a value it cannot use (empty included), and the setting then keeps its default,
// which the settings record alone holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

// The four switch families differ in their default (off for A and B, on for C and D) and in
// whether "disabled" means off. "0" "no" "off" "false" mean off in every family; any other
// non-empty value means on.
std::optional<bool> SwitchAC(std::string_view raw);  // "disabled" means on
std::optional<bool> SwitchBD(std::string_view raw);  // "disabled" means off

// "0", "no", "off", "false" or "disabled" after trimming and lower-casing.
bool IsOffWord(std::string_view raw);

inline constexpr int64_t kMaxSettingSeconds = 86400;

// A trimmed integer greater than 0.
std::optional<int64_t> PositiveSeconds(std::string_view raw);
// A real number greater than 0, capped at kMaxSettingSeconds (NaN is not usable).
std::optional<double> SyncTargetFrom(std::string_view raw);
// An off word gives 0 (a single attempt); an integer greater than 0, capped.
std::optional<int64_t> SeederWaitFrom(std::string_view raw);
// An integer: greater than 0 is the interval, 0 or less turns re-registration off (0).
std::optional<int64_t> ReregIntervalFrom(std::string_view raw);
// An integer of 0 or more.
std::optional<int64_t> RmSkewFrom(std::string_view raw);
// An off word gives 0 (watchdog off); an integer of 0 or more, capped at 100.
std::optional<int64_t> MemMaxPctFrom(std::string_view raw);
// An integer greater than 0, capped at kMaxSettingSeconds.
std::optional<int64_t> ScriptsTimeoutFrom(std::string_view raw);
// An integer of at least 1, capped at 100000.
std::optional<int64_t> ScriptsReuseFrom(std::string_view raw);
// The trimmed text, empty included.
std::optional<std::string> TrimmedText(std::string_view raw);
// The value exactly as set.
std::optional<std::string> RawText(std::string_view raw);
// On exactly for the debug switch value, untrimmed.
std::optional<bool> DebugWord(std::string_view raw);

}  // namespace hivrel
