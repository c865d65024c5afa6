/*
 * Draws integers in [0, n) from one generator, seeded with the wall clock in nanoseconds and
 * shared between threads under mu_.
 */
#include <time.h>

#include "platform/random.h"

namespace hivrel {
namespace {

uint64_t clockSeed() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

SystemRandom::SystemRandom() : gen_(clockSeed()) {}

int64_t SystemRandom::Uniform(int64_t n) {
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  MutexLock lock(mu_);
  return dist(gen_);
}

}  // namespace hivrel
