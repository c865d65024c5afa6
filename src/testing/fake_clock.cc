/*
 * Fake time kept as one millisecond counter, which Now and UnixSeconds both read; a sleep either
 * advances it at once or, when sleeps block, parks until the stop token fires.
 */
#include "testing/fake_clock.h"

#include <condition_variable>
#include <mutex>

namespace hivrel::testing {

std::chrono::steady_clock::time_point FakeClock::Now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(unix_ms_.load()));
}

bool FakeClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  ++sleeps_;
  if (blocking_) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true, so only a stop request ends this wait; the clock stays where it
    // was.
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  Advance(duration);
  return true;
}

}  // namespace hivrel::testing
