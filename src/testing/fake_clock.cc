#include "testing/fake_clock.h"

namespace hivrel::testing {

std::chrono::steady_clock::time_point FakeClock::Now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(unix_ms_.load()));
}

bool FakeClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  ++sleeps_;
  Advance(duration);
  return true;
}

}  // namespace hivrel::testing
