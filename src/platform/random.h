// The random seam: uniform integers for pauses and jitter. SystemRandom is a pseudo-random
// generator seeded from the clock at construction; its own mutex makes it safe to share between
// tasks. Tests use testing::FakeRandom with scripted draws. Not for keys or nonces.
#pragma once

#include <cstdint>
#include <random>

#include "base/mutex.h"

namespace hivrel {

class Random {
 public:
  virtual ~Random() = default;
  // A uniform integer in [0, n). REQUIRES: n > 0.
  virtual int64_t Uniform(int64_t n) = 0;
};

class SystemRandom final : public Random {
 public:
  // Seeded from the wall clock in nanoseconds.
  SystemRandom();
  explicit SystemRandom(uint64_t seed) : gen_(seed) {}
  int64_t Uniform(int64_t n) override;

 private:
  Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

}  // namespace hivrel
