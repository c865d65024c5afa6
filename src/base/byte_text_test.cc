/*
 * Checks FormatBytes at its boundaries: values below one, the 1024 steps, fractions and the top
 * unit.
 */
#include "base/byte_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hivrel {
namespace {

TEST(FormatBytesTest, Examples) {
  struct Case {
    double bytes;
    const char* text;
  };
  const double kib = 1024, gib = kib * kib * kib, eib = gib * gib;
  for (const Case& c : std::initializer_list<Case>{
           {0, "0B"},
           {0.5, "0B"},
           {-3, "0B"},
           {1, "1B"},
           {512, "512B"},
           {1000, "1000B"},
           {1023.5, "1023.5B"},
           {1024, "1KB"},
           {1536, "1.5KB"},
           {1048575, "1024.0KB"},
           {kib * kib, "1MB"},
           {3 * gib, "3GB"},
           {16 * gib, "16GB"},
           {eib, "1EB"},
           {4096 * eib, "4096EB"},  // no unit above EB
       }) {
    // 1048575 is about 1023.999 KB, so it stays in KB because the loop needs 1024 to step up, and
    // "%.1f" rounds it to 1024.0.
    EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
  }
}

// NaN fails the bytes >= 1 test, so it prints as zero.
TEST(FormatBytesTest, NotANumberIsZero) { EXPECT_EQ(FormatBytes(std::nan("")), "0B"); }

}  // namespace
}  // namespace hivrel
