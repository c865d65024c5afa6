// The chunked walk: every key once, also when the store changes between chunks, and under a
// concurrent writer (the CI runs this under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "store/store.h"
#include "testing/store_fixture.h"

namespace hivrel {
namespace {

std::string host(int i) { return "h" + std::to_string(i); }

class StoreWalkTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  void addHosts(int from, int to) {
    for (int i = from; i < to; ++i) store.Add(host(i));
  }
  // Visits counted by key, for one walk driven chunk by chunk; `between` runs after each chunk.
  std::map<std::string, int> walk(bool hosts_only, const std::function<void(int chunk)>& between,
                                  int* chunks = nullptr) {
    std::map<std::string, int> seen;
    StoreWalk w;
    int n = 0;
    while (store.walkChunk(w, hosts_only, [&](std::string_view key, int64_t, const Zblob&) {
      ++seen[std::string(key)];
      return true;
    })) {
      between(n++);
    }
    if (chunks != nullptr) *chunks = n + 1;
    return seen;
  }
};

TEST_F(StoreWalkTest, EveryKeyOnceInSeveralChunks) {
  addHosts(0, 5000);
  for (int i = 0; i < 300; ++i) store.StoreIfNewer("ack/" + host(i) + "/disk", 5, blob());
  store.StoreIfNewer("h7", 42, report("h7"));
  int chunks = 0;
  std::map<std::string, int> all = walk(
      false, [](int) {}, &chunks);
  EXPECT_GT(chunks, 4);
  EXPECT_EQ(all.size(), 5300u);
  for (const auto& [key, count] : all) ASSERT_EQ(count, 1) << key;
  EXPECT_EQ(walk(true, [](int) {}).size(), 5000u);

  int64_t version = -1;
  size_t bytes = 0;
  store.forEachChunked(false, [&](std::string_view key, int64_t v, const Zblob& z) {
    if (key == "h7") version = v, bytes = z.size();
    return true;
  });
  EXPECT_EQ(version, 42);
  EXPECT_GT(bytes, 0u);

  int visits = 0;
  store.forEachChunked(false,
                       [&](std::string_view, int64_t, const Zblob&) { return ++visits < 10; });
  EXPECT_EQ(visits, 10);  // the visitor stops the walk
}

// Between chunks the map grows far enough to rehash and loses keys: the keys present
// throughout are each visited once, and no key twice.
TEST_F(StoreWalkTest, RehashAndRemovalsBetweenChunks) {
  addHosts(0, 3000);
  std::map<std::string, int> seen = walk(false, [&](int chunk) {
    if (chunk == 0) addHosts(3000, 40000);
    if (chunk == 1) {
      for (int i = 0; i < 3000; i += 10) store.Remove(host(i));
    }
  });
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 != 0) {
      ASSERT_EQ(seen[host(i)], 1) << host(i);
    }
  }
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key;
}

TEST_F(StoreWalkTest, AWriterRunsDuringTheWalk) {
  addHosts(0, 4000);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int r = 0; !stop.load(); ++r) {
      store.StoreIfNewer(host(r % 4000), r + 1, blob());
      store.Add(host(10000 + r));
      if (r % 3 == 0) store.Remove(host(10000 + r / 2));
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::map<std::string, int> seen;
    store.forEachChunked(true, [&](std::string_view key, int64_t, const Zblob&) {
      ++seen[std::string(key)];
      return true;
    });
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(seen[host(i)], 1) << host(i);
    for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key;
  }
  stop = true;
}

}  // namespace
}  // namespace hivrel
