// How old a subject's own newest report is, as a grade and as the text the views show.
#include "base/text.h"
#include "web/status/status_cache.h"

namespace hivrel {
namespace {

constexpr int64_t kLateSeconds = 300;
constexpr int64_t kStaleSeconds = 600;
// A version further ahead than this was written by a host whose clock cannot be trusted.
constexpr int64_t kFutureSlackSeconds = 3600;

}  // namespace

std::string formatLastSeen(int64_t age_seconds) {
  if (age_seconds < 60) return "just now";
  if (age_seconds < 3600) return std::to_string(age_seconds / 60) + "m ago";
  if (age_seconds >= 86400) return std::to_string(age_seconds / 86400) + "d ago";
  return std::to_string(age_seconds / 3600) + "h ago";
}

std::pair<uint8_t, std::string> StaleStatus(int64_t version, int64_t now) {
  if (version == 0) return {2, "never reported"};
  if (version < 0 || version - now > kFutureSlackSeconds) {
    return {2, std::to_string(version) + " (untrusted version)"};
  }
  int64_t age = now - version;
  uint8_t stale = age < kLateSeconds ? 0 : age < kStaleSeconds ? 1 : 2;
  return {stale, LocalTimeText(version) + " (" + formatLastSeen(age) + ")"};
}

int64_t staleKeyFor(int64_t version, int64_t now) {
  int64_t age;
  // Only a hostile negative version overflows; it is as old as anything can be.
  if (__builtin_sub_overflow(now, version, &age)) return INT64_MAX / 60;
  return age < 0 ? 0 : age / 60;
}

}  // namespace hivrel
