// A clock for tests: time moves only when a test advances it or a task sleeps on it, so
// periodic work runs with fixed inputs and no real waiting.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace hivrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 1'700'000'000) : unix_ms_(unix_seconds * 1000) {}

  int64_t UnixSeconds() override { return unix_ms_.load() / 1000; }
  std::chrono::steady_clock::time_point Now() override;
  // Advances the clock by `duration` at once; false when stop was already requested.
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;

  void Advance(std::chrono::milliseconds duration) { unix_ms_ += duration.count(); }
  // When set, a sleep waits until its stop is requested instead of advancing the clock, so a
  // task that retries for ever stays parked until the test stops it.
  void SetBlockingSleeps(bool on) { blocking_ = on; }
  void SetUnixSeconds(int64_t s) { unix_ms_ = s * 1000; }
  int64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> unix_ms_;
  std::atomic<int64_t> sleeps_{0};
  std::atomic<bool> blocking_{false};
};

}  // namespace hivrel::testing
