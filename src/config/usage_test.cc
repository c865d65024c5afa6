#include "config/usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "config/env_table.h"
#include "config/flags.h"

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

// The text between the line starting with `from` and the next line starting with `to`.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = text.find(from);
  if (start == std::string::npos) return "";
  size_t end = text.find(to, start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Each flag row has its entry, in table order, and shows its default exactly when it is not
// the zero value.
TEST(UsageTest, FlagEntriesFollowTheTable) {
  std::string text = UsageText("hivrel");
  std::string flags = between(text, "\n  -", "\n\nCommands:");
  size_t pos = 0;
  for (const FlagDef& def : DaemonFlags()) {
    std::string head = "\n  -" + std::string(def.name);
    size_t at = flags.find(head, pos);
    ASSERT_NE(at, std::string::npos) << def.name;
    EXPECT_TRUE(flags[at + head.size()] == ' ' || flags[at + head.size()] == '\n') << def.name;
    size_t next = flags.find("\n  -", at + 1);
    std::string entry = flags.substr(at, next == std::string::npos ? next : next - at);
    std::string shown = ShownDefault(def);
    if (def.name == "put-server") {
      EXPECT_EQ(shown, "true");
    }
    if (shown.empty()) {
      EXPECT_EQ(entry.find(" (default "), std::string::npos) << entry;
    } else {
      EXPECT_TRUE(entry.ends_with(" (default " + shown + ")")) << entry;
    }
    pos = at + 1;
  }
}

// The environment block lists the documented rows in table order, and a setting the process
// reads shows the default its field starts with, never a second copy written in the help.
TEST(UsageTest, EnvironmentEntriesFollowTheTable) {
  std::string block = between(UsageText("hivrel"), "\nEnvironment:\n\n", "\nSet for user scripts");
  std::vector<std::string> listed, documented;
  for (size_t at = block.find("\n  "); at != std::string::npos; at = block.find("\n  ", at + 1)) {
    if (block[at + 3] == ' ') continue;  // continuation line
    listed.push_back(block.substr(at + 3, block.find(' ', at + 3) - at - 3));
  }
  for (const EnvVarRow& row : EnvVarTable()) {
    if (row.help.empty()) continue;
    documented.emplace_back(row.name);
    if (row.apply == nullptr) continue;
    std::string help = EnvVarHelp(row);
    if (help.find("(default ") == std::string::npos) continue;
    EXPECT_NE(row.help.find("(default {default}"), std::string::npos) << row.name;
    EXPECT_NE(help.find("(default " + row.default_text()), std::string::npos) << row.name;
  }
  EXPECT_EQ(listed, documented);
}

TEST(UsageTest, WrapEntry) {
  EXPECT_EQ(WrapEntry("  AB", 6, "one two three", 3, 12), "  AB  one\n   two three\n");
  EXPECT_EQ(WrapEntry("  LONGNAME", 6, "x", 3, 70), "  LONGNAME x\n");
  EXPECT_EQ(WrapEntry("", 2, "overlongword tiny", 1, 5), "  overlongword\n tiny\n");
}

}  // namespace
}  // namespace hivrel
