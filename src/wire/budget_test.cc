#include "wire/budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wire/pools.h"

namespace hivrel {
namespace {

TEST(BudgetTest, SecondLargeReaderIsRefusedUntilTheFirstReleases) {
  InflightBudget budget;
  {
    Reservation first(budget, 200'000'000);
    ASSERT_TRUE(first.ok());
    Reservation second(budget, 68'435'457);  // one byte too many
    EXPECT_FALSE(second.ok());
    Reservation exact(budget, 68'435'456);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(budget.InFlight(), fleetBlobBudget);
  }
  EXPECT_EQ(budget.InFlight(), 0);
  {
    Reservation later(budget, 200'000'000);
    EXPECT_TRUE(later.ok());
    // A reader that grows as bytes arrive is held to the same limit.
    EXPECT_TRUE(later.Grow(68'435'456));
    EXPECT_FALSE(later.Grow(1));
    EXPECT_EQ(later.held(), fleetBlobBudget);
  }
  EXPECT_EQ(budget.InFlight(), 0);
}

TEST(BudgetTest, ConcurrentReservationsNeverPassTheLimit) {
  InflightBudget budget(1000);
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        Reservation r(budget, 300);
        int64_t now = budget.InFlight();
        int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 1000);
  EXPECT_EQ(budget.InFlight(), 0);
}

TEST(PoolsTest, LargeBuffersAreNotKept) {
  BlobBoxPool pool;
  {
    BlobBox box = pool.getBlobBox(100);
    EXPECT_EQ(box.size(), 100u);
    EXPECT_GE(box.bytes().capacity(), kBlobBoxInitial);
    box.bytes()[99] = 'z';
    pool.growBlobBox(box, 2'000'000);
    EXPECT_EQ(box.size(), 2'000'000u);
    EXPECT_EQ(box.bytes()[99], 'z');  // growing keeps what was read
    BlobBox moved(std::move(box));
  }
  EXPECT_EQ(pool.pooled(), 0u);  // past 1 MiB: dropped, and the moved-from box returns nothing
  { BlobBox small = pool.getBlobBox(10); }
  EXPECT_EQ(pool.pooled(), 1u);

  KeySetPool sets;
  std::unique_ptr<KeySet> s = sets.Take();
  s->insert("web01");
  sets.Return(std::move(s));
  EXPECT_TRUE(sets.Take()->empty());
}

}  // namespace
}  // namespace hivrel
