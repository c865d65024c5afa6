#include "app/test_tool.h"

#include <gtest/gtest.h>

#include <vector>

namespace hivrel {
namespace {

TEST(TestToolTest, RefusalsExitThree) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: hivrel test <script>\n"},
      {{"  "}, "usage: hivrel test <script>\n"},
      {{"common.sh"}, "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{" common.sh "}, "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{"/opt/hivrel/scripts/common.sh"},
       "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
      {{"./scripts/common.sh/"},
       "hivrel test: common.sh is the shared prelude, not a runnable script\n"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(runTestScript(c.args, "/opt/hivrel/scripts", out, err), 3);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }
}

TEST(TestToolTest, ResolvesScriptPaths) {
  struct Case {
    const char* arg;
    const char* dir;
    const char* path;
  } cases[] = {
      {"disk.sh", "/opt/hivrel/scripts", "/opt/hivrel/scripts/disk.sh"},
      {"./disk.sh", "/home/op", "/home/op/disk.sh"},
      {"checks/../disk.sh", "/home/op", "/home/op/disk.sh"},
      {"/srv/checks/disk.sh", "/srv/checks", "/srv/checks/disk.sh"},
      {"dir\\disk.sh", "/home/op", "/home/op/dir\\disk.sh"},
  };
  for (const Case& c : cases) {
    ScriptTarget t = resolveTestScript(c.arg, "/opt/hivrel/scripts", "/home/op");
    EXPECT_EQ(t.scripts_dir, c.dir) << c.arg;
    EXPECT_EQ(t.script_path, c.path) << c.arg;
  }
}

}  // namespace
}  // namespace hivrel
