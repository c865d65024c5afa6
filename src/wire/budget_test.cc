#include "wire/budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wire/pools.h"

namespace hivrel {
namespace {

using Refusal = InflightBudget::Refusal;

TEST(BudgetTest, ReadersAreHeldToTheFleetLimitAndReleaseOnDestruction) {
  InflightBudget budget;
  {
    Reservation first(budget, "10.0.0.1");
    ASSERT_TRUE(first.GrowTo(100'000'000));
    Reservation second(budget, "10.0.0.2");
    ASSERT_TRUE(second.GrowTo(100'000'000));
    Reservation third(budget, "10.0.0.3");
    EXPECT_FALSE(third.GrowTo(68'435'457));  // one byte too many
    EXPECT_EQ(third.refusal(), Refusal::kFleet);
    EXPECT_EQ(third.held(), 0);
    EXPECT_TRUE(third.GrowTo(68'435'456));
    EXPECT_EQ(budget.InFlight(), fleetBlobBudget);
    // Growing to what is already held charges nothing.
    EXPECT_TRUE(first.GrowTo(50));
    EXPECT_EQ(first.held(), 100'000'000);
  }
  EXPECT_EQ(budget.InFlight(), 0);
  EXPECT_EQ(budget.Holders(), 0u);
}

// One address may hold a largest entry and a largest frame at once, and no more, whatever
// number of readers it spreads them over; the rest of the budget stays for the others.
TEST(BudgetTest, OneAddressHoldsAtMostItsShare) {
  InflightBudget budget;
  Reservation entry(budget, "10.0.0.1");
  ASSERT_TRUE(entry.GrowTo(static_cast<int64_t>(maxEntrySize)));
  Reservation frame(budget, "10.0.0.1");
  ASSERT_TRUE(frame.GrowTo(static_cast<int64_t>(maxFrameSize)));
  Reservation more(budget, "10.0.0.1");
  EXPECT_FALSE(more.GrowTo(1));
  EXPECT_EQ(more.refusal(), Refusal::kAddress);
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), kAddressBlobShare);

  Reservation second(budget, "10.0.0.2");
  EXPECT_TRUE(second.GrowTo(kAddressBlobShare));
  Reservation third(budget, "10.0.0.3");
  EXPECT_TRUE(third.GrowTo(fleetBlobBudget - 2 * kAddressBlobShare));
  EXPECT_EQ(budget.InFlight(), fleetBlobBudget);
  EXPECT_EQ(budget.Reserve("10.0.0.4", 1), Refusal::kFleet);
  EXPECT_EQ(budget.Holders(), 3u);  // a refused address is not kept
}

TEST(BudgetTest, ConcurrentReservationsNeverPassEitherLimit) {
  // Two addresses, three readers each: either address alone could pass 600, both 1000.
  InflightBudget budget(1000, 600);
  std::atomic<int64_t> peak{0}, address_peak{0};
  auto raise = [](std::atomic<int64_t>& to, int64_t now) {
    int64_t seen = to.load();
    while (now > seen && !to.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string address = "10.0.0." + std::to_string(t % 2);
      for (int i = 0; i < 10000; ++i) {
        Reservation r(budget, address);
        if (!r.GrowTo(300)) continue;
        raise(peak, budget.InFlight());
        raise(address_peak, budget.HeldBy(address));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 1000);
  EXPECT_LE(address_peak.load(), 600);
  EXPECT_EQ(budget.InFlight(), 0);
  EXPECT_EQ(budget.Holders(), 0u);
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
