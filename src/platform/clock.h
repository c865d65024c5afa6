// The clock seam: wall-clock Unix seconds, a monotonic instant and a stoppable sleep, and a
// deadline on that monotonic time. The Linux clock is SystemClock; tests use
// testing::FakeClock and never sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace hivrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch from the local wall clock.
  virtual int64_t UnixSeconds() = 0;
  // A monotonic instant for durations and deadlines.
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Sleeps for `duration` or until `stop` is requested; false when stopped.
  virtual bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t UnixSeconds() override;
  std::chrono::steady_clock::time_point Now() override;
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;
};

// An instant on a clock's monotonic time by which work must end; every wait bounded by it asks
// its clock, so work under a test's fake clock meets its deadline when the test says so.
struct Deadline {
  Clock* clock = nullptr;
  std::chrono::steady_clock::time_point at;

  static Deadline In(Clock& clock, std::chrono::steady_clock::duration after) {
    return Deadline{&clock, clock.Now() + after};
  }
  bool Passed() const { return clock->Now() >= at; }
  // The time left, rounded up to whole milliseconds; zero once passed.
  std::chrono::milliseconds Left() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - clock->Now());
    return std::max(left, std::chrono::milliseconds::zero());
  }
};

}  // namespace hivrel
