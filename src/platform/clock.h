// The clock seam: wall-clock Unix seconds, a monotonic instant and a stoppable sleep. The
// Linux clock is SystemClock; tests use testing::FakeClock and never sleep.
#pragma once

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

}  // namespace hivrel
