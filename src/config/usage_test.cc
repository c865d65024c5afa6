#include "config/usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace hivrel {
namespace {

TEST(UsageTest, MatchesGoldenText) {
  std::ifstream in(HIVREL_USAGE_GOLDEN, std::ios::binary);
  ASSERT_TRUE(in) << HIVREL_USAGE_GOLDEN;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(UsageText("hivrel"), golden.str());
}

TEST(UsageTest, ProgramPathAsInvoked) {
  std::string text = UsageText("./build/hivrel");
  EXPECT_TRUE(text.starts_with("Usage of ./build/hivrel:\n\n"));
  EXPECT_NE(text.find("\n  ./build/hivrel status <host> ok|warn|crit <test> <comment>\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  ./build/hivrel test <script>\n"), std::string::npos);
}

TEST(UsageTest, WrapEntry) {
  EXPECT_EQ(WrapEntry("  AB", 6, "one two three", 3, 12), "  AB  one\n   two three\n");
  EXPECT_EQ(WrapEntry("  LONGNAME", 6, "x", 3, 70), "  LONGNAME x\n");
  EXPECT_EQ(WrapEntry("", 2, "overlongword tiny", 1, 5), "  overlongword\n tiny\n");
}

}  // namespace
}  // namespace hivrel
