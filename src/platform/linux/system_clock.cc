/*
 * Gives wall time in Unix seconds, steady time for intervals, and a sleep that a stop ends early.
 */
#include <time.h>

#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace hivrel {

int64_t SystemClock::UnixSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

std::chrono::steady_clock::time_point SystemClock::Now() {
  return std::chrono::steady_clock::now();
}

bool SystemClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is always false, so only the timeout or a stop ends the wait.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace hivrel
