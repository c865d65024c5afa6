/*
 * Tests TaskGroup: Wait ending on wait-group completion or on stop, a thrown exception ending only
 * its task, Start called both from tasks and from the main thread, and the reaping of returned
 * threads.
 */
#include "app/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

TEST(TaskGroupTest, WaitReturnsWhenWaitGroupTasksReturn) {
  TaskGroup group;
  std::atomic<bool> background_stopped{false};
  group.Start(
      "background",
      [&](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        // The predicate never holds, so the wait ends only when the group's stop token is
        // requested.
        cv.wait(lock, st, [] { return false; });
        background_stopped = true;
      },
      false);
  group.Start(
      "a", [](std::stop_token) {}, true);
  group.Start(
      "b", [](std::stop_token) {}, true);
  EXPECT_TRUE(group.Wait());
  // Wait has returned while the background task still blocks, so Wait tracks only wait-group
  // tasks.
  EXPECT_FALSE(background_stopped);
  group.RequestStop();
}

TEST(TaskGroupTest, WaitWithoutGroupTasksLastsUntilStop) {
  TaskGroup group;
  std::latch started(1);
  group.Start(
      "stopper", [&](std::stop_token) { started.count_down(); }, false);
  // The group holds a task, but no wait-group task has started, so Wait's predicate stays false
  // and only RequestStop from the other thread ends it.
  started.wait();
  std::jthread stopper([&] { group.RequestStop(); });
  EXPECT_FALSE(group.Wait());
}

TEST(TaskGroupTest, AFaultEndsOnlyItsTask) {
  testing::LogCapture log;
  {
    TaskGroup group;
    group.Start(
        "thrower", [](std::stop_token) { throw std::runtime_error("boom"); }, true);
    group.Start(
        "fine", [](std::stop_token) {}, true);
    EXPECT_TRUE(group.Wait());
  }
  // The thrower's exception is caught by its task's guard, "fine" still completes, and so Wait
  // returns true.
  EXPECT_TRUE(log.Finish().starts_with("Panic in  thrower :  boom \n"));
}

TEST(TaskGroupTest, TasksStartTasksWhileTheMainThreadDoes) {
  constexpr int kEach = 200;
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    group.Start(
        "starter",
        [&](std::stop_token) {
          for (int i = 0; i < kEach; ++i) {
            group.Start(
                "inner", [&](std::stop_token) { ++ran; }, false);
          }
        },
        false);
    for (int i = 0; i < kEach; ++i) {
      group.Start(
          "outer", [&](std::stop_token) { ++ran; }, false);
    }
  }
  // Leaving the block destroys the group, which joins every inner task, even those started while
  // it joins, so all 400 increments are counted.
  EXPECT_EQ(ran, 2 * kEach);
}

TEST(TaskGroupTest, ReturnedTasksAreJoinedWhenTheNextStarts) {
  TaskGroup group;
  for (int i = 0; i < 10; ++i) {
    group.Start(
        "short", [](std::stop_token) {}, false);
  }
  // Once they have returned, the next start joins them; without the joins every start would
  // hold one more thread.
  EXPECT_TRUE(testing::eventually([&] {
    group.Start(
        "short", [](std::stop_token) {}, false);
    // Each call reaps returned tasks and then adds one, so at most the previous, still running
    // task and the new one remain.
    return group.Held() <= 2;
  }));
  std::latch release(1);
  group.Start(
      "long", [&](std::stop_token) { release.wait(); }, false);
  for (int i = 0; i < 50; ++i) {
    group.Start(
        "short", [](std::stop_token) {}, false);
  }
  EXPECT_GE(group.Held(), 2u);  // the long task is held until it returns
  release.count_down();
}

}  // namespace
}  // namespace hivrel
