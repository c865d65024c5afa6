#include "web/status/generation_cache.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace hivrel {
namespace {

// Each build returns the next number, so a test sees which build a value came from.
struct Counting {
  int builds = 0;
  int operator()() { return ++builds; }
};

TEST(GenerationCacheTest, AValueIsBuiltOncePerGenerationAndKey) {
  GenerationCache<int, std::string> cache;
  Counting build;
  EXPECT_EQ(cache.get(1, "a", std::ref(build)), 1);
  EXPECT_EQ(cache.get(1, "a", std::ref(build)), 1);
  EXPECT_EQ(cache.get(1, "b", std::ref(build)), 2);
  EXPECT_EQ(cache.get(1, "a", std::ref(build)), 1);  // both keys of one generation are kept
  EXPECT_EQ(cache.get(2, "a", std::ref(build)), 3);
  EXPECT_EQ(cache.get(2, "b", std::ref(build)), 4);  // the newer generation dropped the old "b"
  EXPECT_EQ(build.builds, 4);
}

TEST(GenerationCacheTest, AValueOfAnOlderGenerationIsServedButNotKept) {
  GenerationCache<int> cache;
  Counting build;
  EXPECT_EQ(cache.get(5, std::ref(build)), 1);
  EXPECT_EQ(cache.get(4, std::ref(build)), 2);  // a request that read its snapshot earlier
  EXPECT_EQ(cache.get(5, std::ref(build)), 1);
}

TEST(GenerationCacheTest, AFullCacheStartsOverForTheNextKey) {
  GenerationCache<int, std::string> cache(1);
  Counting build;
  EXPECT_EQ(cache.get(1, "a", std::ref(build)), 1);
  EXPECT_EQ(cache.get(1, "b", std::ref(build)), 2);
  EXPECT_EQ(cache.get(1, "b", std::ref(build)), 2);
  EXPECT_EQ(cache.get(1, "a", std::ref(build)), 3);
}

}  // namespace
}  // namespace hivrel
