// The store's key grammar. Host keys hold no "/"; control keys are "rm/" + host,
// "ack/" + host + "/" + test and "dict/" + eight lowercase hex digits; executables are
// "bin/" + name. Any other key with "/" is refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace hivrel {

inline constexpr size_t maxCtrlHostLength = 256;
inline constexpr size_t maxAckTestLength = 128;
inline constexpr size_t maxBinNameLength = 128;
inline constexpr size_t minCtrlRecordCap = 1024;
inline constexpr int64_t maxFutureSkewSeconds = 3600;

inline constexpr std::string_view kRmPrefix = "rm/";
inline constexpr std::string_view kAckPrefix = "ack/";
inline constexpr std::string_view kDictPrefix = "dict/";
inline constexpr std::string_view kBinPrefix = "bin/";
inline constexpr std::string_view kFakePrefix = "fake-";

inline bool isHostKey(std::string_view key) { return key.find('/') == std::string_view::npos; }
inline bool isFakeKey(std::string_view key) { return key.starts_with(kFakePrefix); }
// "ack/", "rm/" and "dict/" keys, whatever their grammar.
bool isControlPrefix(std::string_view key);
// Whether a key with a control prefix follows its grammar.
bool validControlKey(std::string_view key);
// "bin/" + 1 to 128 characters from A-Z, a-z, 0-9, ".", "_", "-".
bool ValidBinKey(std::string_view key);
// Greater than 0 and more than an hour ahead of `now`.
bool VersionFromFuture(int64_t version, int64_t now);

// The part of a name before its first ".".
std::string_view shortName(std::string_view name);

}  // namespace hivrel
