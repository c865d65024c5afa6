#include "platform/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/proc_status.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;

// A worker stuck in a call that never times out by itself: the callers give up at their
// limit, the pool starts no more threads than allowed, a task given up before it began never
// runs, and when the call finally returns the pool ends with every thread joined.
TEST(LookupPoolTest, BlockedWorkerTimesOutCallersAndJoins) {
  int during = -1;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> skipped_ran{false};
  {
    LookupPool pool(1, 4);
    LookupPool::Answer stuck = pool.Run(
        [opened] {
          opened.wait();
          return LookupPool::Answer(std::vector<std::string>{"late"});
        },
        milliseconds(20));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().message(), kLookupTimedOut);

    LookupPool::Answer queued = pool.Run(
        [&skipped_ran] {
          skipped_ran = true;
          return LookupPool::Answer(std::vector<std::string>{});
        },
        milliseconds(20));
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().message(), kLookupTimedOut);
    EXPECT_EQ(pool.threads(), 1u);
    during = testing::ProcStatusValue("Threads");
    ASSERT_GT(during, 1);

    gate.set_value();
    LookupPool::Answer next = pool.Run(
        [] { return LookupPool::Answer(std::vector<std::string>{"web01"}); }, milliseconds(10000));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, std::vector<std::string>{"web01"});
  }
  EXPECT_FALSE(skipped_ran.load());
  EXPECT_EQ(testing::ProcStatusValue("Threads"), during - 1);  // the worker was joined
}

TEST(LookupPoolTest, ConcurrentCallersShareBoundedWorkers) {
  LookupPool pool(2, 16);
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&pool, &answered, i] {
        LookupPool::Answer a = pool.Run(
            [i] { return LookupPool::Answer(std::vector<std::string>{std::to_string(i)}); },
            milliseconds(10000));
        if (a.has_value() && a->at(0) == std::to_string(i)) ++answered;
      });
    }
  }
  EXPECT_EQ(answered.load(), 8);
  EXPECT_LE(pool.threads(), 2u);
  EXPECT_GE(pool.threads(), 1u);
}

TEST(LookupPoolTest, ErrorAnswersPassThrough) {
  LookupPool pool(1, 1);
  LookupPool::Answer a = pool.Run(
      [] { return LookupPool::Answer(Error("lookup x: no such host")); }, milliseconds(10000));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "lookup x: no such host");
}

}  // namespace
}  // namespace hivrel
