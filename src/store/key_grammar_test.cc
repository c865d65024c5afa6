/*
 * Tests the key grammar. A table checks each control and bin key at its length edges, its
 * characters and its slashes. A second test checks where VersionFromFuture's one-hour boundary
 * falls.
 */
#include "store/key_grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace hivrel {
namespace {

TEST(KeyGrammarTest, ControlAndBinaryKeys) {
  struct Case {
    std::string key;
    bool control, bin;
  } cases[] = {
      {"rm/web01", true, false},
      {"rm/", false, false},
      {"rm/a/b", false, false},
      {"rm/" + std::string(256, 'h'), true, false},
      {"rm/" + std::string(257, 'h'), false, false},
      {"ack/web01/disk", true, false},
      {"ack/web01/" + std::string(128, 't'), true, false},
      {"ack/web01/" + std::string(129, 't'), false, false},
      {"ack/web01/disk/x", false, false},
      {"ack/web01", false, false},
      {"ack//disk", false, false},
      {"dict/0a1b2c3d", true, false},
      {"dict/0A1B2C3D", false, false},
      {"dict/0a1b2c3", false, false},
      {"bin/hivrel.exe", false, true},
      {"bin/hivrel_1-2.3", false, true},
      {"bin/hivrel exe", false, false},
      {"bin/" + std::string(128, 'b'), false, true},
      {"bin/" + std::string(129, 'b'), false, false},
      {"bin/", false, false},
      {"x/y", false, false},
  };
  for (const Case& c : cases) {
    // A key counts as control only when it has a control prefix and passes validControlKey, the
    // same pairing a caller needs.
    EXPECT_EQ(isControlPrefix(c.key) && validControlKey(c.key), c.control) << c.key;
    EXPECT_EQ(ValidBinKey(c.key), c.bin) << c.key;
  }
}

TEST(KeyGrammarTest, FutureVersions) {
  constexpr int64_t now = 1'800'000'000;
  // One second past the 3600 s skew counts as future. Exactly 3600 s ahead does not.
  EXPECT_TRUE(VersionFromFuture(now + 3601, now));
  EXPECT_FALSE(VersionFromFuture(now + 3600, now));
  EXPECT_FALSE(VersionFromFuture(now - 100000, now));
  // A version of 0 never counts as future, whatever the clock.
  EXPECT_FALSE(VersionFromFuture(0, now));
  // Negative versions are refused even when they lie more than an hour past a negative now.
  EXPECT_FALSE(VersionFromFuture(-5, -10000));
}

}  // namespace
}  // namespace hivrel
