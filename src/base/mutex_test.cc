#include "base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

namespace hivrel {
namespace {

TEST(MutexTest, SharedLockAdmitsReadersAndExcludesWriters) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(mu.try_lock_shared());
  }
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the lock is still held";
  }
}

// A waiter releases the lock while it waits and holds it again when it wakes, both for a
// notification and for a stop request.
TEST(MutexTest, ScopedLockWaitsOnConditionVariable) {
  Mutex mu;
  std::condition_variable_any cv;
  int ready = 0;  // under mu
  bool woke_ready = false;
  bool woke_stopped = false;
  std::jthread waiter([&](std::stop_token st) {
    MutexLock lock(mu);
    woke_ready = cv.wait(lock, st, [&] {
      mu.AssertHeld();
      return ready == 1;
    });
    ++ready;
    cv.notify_all();
    woke_stopped = !cv.wait(lock, st, [&] {
      mu.AssertHeld();
      return ready == 0;
    });
  });
  {
    MutexLock lock(mu);
    ready = 1;
  }
  cv.notify_all();
  {
    MutexLock lock(mu);
    cv.wait(lock, [&] { return ready == 2; });
  }
  waiter.request_stop();
  waiter.join();
  EXPECT_TRUE(woke_ready);
  EXPECT_TRUE(woke_stopped);
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "the lock is still held";
  }
}

}  // namespace
}  // namespace hivrel
