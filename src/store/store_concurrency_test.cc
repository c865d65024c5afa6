// Writers of every kind, readers, visitors and the sweep on one store at once; run under the
// sanitizer build (and ThreadSanitizer where available) to catch races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

// Four jthreads drive one fixture store at the same time: a report writer, a writer of aliases,
// adds, acks, removals and seeds, a reader and visitor thread, and the sweep thread. The store's
// InvariantViolation must come back empty once all of them have finished.
TEST(StoreConcurrencyTest, MixedLoadKeepsInvariants) {
  testing::StoreFixture f;
  constexpr int kHosts = 40;
  constexpr int kRounds = 2000;
  std::vector<Zblob> reports, minimal;
  for (int i = 0; i < kHosts; ++i) {
    std::string h = "web" + std::to_string(i);
    reports.push_back(f.report(h));
    // The same host's report with Minimal set is stored every seventh writer round (r % 7 == 0),
    // so hosts keep flipping in and out of the minimal set.
    minimal.push_back(f.report(h, {{"Minimal", "1"}}));
  }
  f.store.SetSeederName("web0");
  std::atomic<int64_t> reads{0};
  std::vector<std::jthread> threads;
  // Offsets such as i + 1, r + 3 and r + 5 wrap modulo kHosts, so every thread keeps hitting the
  // same forty keys web0 to web39.
  auto host = [](int i) { return "web" + std::to_string(i % kHosts); };
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      int i = r % kHosts;
      // Host i only gets rounds with r ≡ i mod 40, so its versions r + 1 rise from round to round.
      // For web3 that is 4, 44, 84 and so on.
      f.store.StoreIfNewer(host(i), r + 1, r % 7 == 0 ? minimal[i] : reports[i]);
      f.store.StoreMonotonic(host(i + 1), reports[(i + 1) % kHosts]);
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      f.store.Alias("10.0.0." + std::to_string(r % kHosts), host(r));
      f.store.LearnMinimal(host(r + 3));
      f.store.Add("db" + std::to_string(r % 10) + ".example.lan");
      f.store.StoreIfNewer("ack/" + host(r) + "/disk", r + 1, f.blob());
      if (r % 11 == 0) f.store.Remove(host(r + 5));
      if (r % 13 == 0) f.store.RemoveRecord(host(r + 2), "self", "");
      f.store.Seed("fake-self-" + std::to_string(r % 5), r, reports[0]);
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      // Results are summed into an atomic so the reads take effect. The final EXPECT_GT shows the
      // reader thread ran.
      reads += f.store.RandomHost().size();
      reads += f.store.LoadCanonical(host(r)).version;
      reads += f.store.Stats().Keys;
      reads += f.store.InboundAllowed("10.0.0." + std::to_string(r % kHosts), nullptr);
      f.store.forEach(false, [&](std::string_view k, int64_t, const Zblob&) {
        reads += k.size();
        return true;
      });
      f.store.forEachUnderLock(true, [&](std::string_view, int64_t v, const Zblob&) {
        reads += v;
        return true;
      });
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds / 10; ++r) {
      // The max age is one hour, but the sweep thread moves the clock by only kRounds / 10 = 200
      // seconds in all.
      f.store.ClearStaleBlobs(3600);
      f.store.ReconcileShortNames();
      f.store.ReconcileNodeIDs();
      f.clock.Advance(std::chrono::seconds(1));
    }
  });
  // Destroying a std::jthread joins it, so clearing the vector waits for all four threads before
  // the invariant check.
  threads.clear();  // join
  EXPECT_EQ(f.store.InvariantViolation(), "");
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace hivrel
