/*
 * Checks the script-file helpers on real files written with write() under the fixture's dir_. It
 * covers shebang parsing over a table of first lines, the 4096-byte read limit, the content hash
 * and the environment built by scriptEnv. A missing path and the directory itself serve as
 * unreadable files, and both helpers must give their empty result for them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "monitor/script_test_fixture.h"
#include "monitor/scripts.h"

namespace hivrel {
namespace {

using testing::scriptSettings;

class ScriptFilesTest : public testing::ScriptDirTest {};

TEST_F(ScriptFilesTest, ShebangInterpreters) {
  struct Case {
    std::string first_line;
    Shebang want;
  } cases[] = {
      {"#!/bin/sh\n", {"/bin/sh", {}}},
      {"#! /bin/bash -e -u \r\n", {"/bin/bash", {"-e", "-u"}}},
      {"#!/usr/bin/env bash\n", {"bash", {}}},
      {"#!/usr/bin/env -S VAR=x python3 -u\n", {"python3", {"-u"}}},
      {"#!env -i A=1 sh -x\n", {"sh", {"-x"}}},
      {"#!/usr/bin/env -S A=1\n", {}},
      {"#!/usr/bin/env\n", {}},
      {"#!   \n", {}},
      {"echo no shebang\n", {}},
      {" #!/bin/sh\n", {}},
      {"", {}},
      {"#!/bin/sh", {"/bin/sh", {}}},  // a file of one line without a line feed
      {"#!/bin/sh\n#!/bin/bash\n", {"/bin/sh", {}}},
  };
  for (const Case& c : cases) {
    // A first line ending in a line feed gets a second line after it, so the parser must stop at
    // the first; without a line feed, the line is the whole file.
    std::string rest = c.first_line.ends_with('\n') ? "echo hi\n" : "";
    EXPECT_EQ(shebangInterp(write("s", c.first_line + rest)), c.want) << c.first_line;
  }
  EXPECT_EQ(shebangInterp(dir_ + "/missing"), Shebang{});
  // A directory can't be read as a file, so it gives the same empty result as a missing path.
  EXPECT_EQ(shebangInterp(dir_), Shebang{});
}

TEST_F(ScriptFilesTest, ShebangReadsOnlyTheFirst4096Bytes) {
  // "#!/bin/sh " is 10 bytes, so the line fills exactly 4096 bytes and the "b" after it is never
  // read.
  std::string line = "#!/bin/sh " + std::string(4096 - 10, 'a');
  EXPECT_EQ(shebangInterp(write("s", line + "b\n")),
            (Shebang{"/bin/sh", {std::string(4096 - 10, 'a')}}));
}

TEST_F(ScriptFilesTest, ContentHashIsFnv1a64) {
  // The published FNV-1a 64 test values.
  EXPECT_EQ(hashFileContent(write("empty", "")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hashFileContent(write("a", "a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(hashFileContent(write("foobar", "foobar")), 0x85944171f73967e8ULL);
  std::string big(200'000, 'x');
  // One byte changed deep in a large file must still change the hash.
  big[150'000] = 'y';
  EXPECT_NE(hashFileContent(write("big", big)),
            hashFileContent(write("big2", std::string(200'000, 'x'))));
  EXPECT_EQ(hashFileContent(dir_ + "/missing"), 0u);
  EXPECT_EQ(hashFileContent(dir_), 0u);
}

TEST(ScriptEnvTest, NodeVariablesReplaceInheritedOnes) {
  // Both are set before the call and unset right after it, so no other test sees them; neither may
  // survive into env.
  setenv("HIVREL_SCRIPTS_TIMEOUT", "5", 1);
  setenv("HIVREL_HOST", "stale", 1);
  Settings settings = scriptSettings("/srv/checks");
  settings.SetMyID("renamed");
  testing::TestScriptRunner runner(settings);
  const ScriptContext& ctx = runner.ctx();
  std::vector<std::string> env = scriptEnv(ctx, "/srv/checks");
  unsetenv("HIVREL_SCRIPTS_TIMEOUT");
  unsetenv("HIVREL_HOST");
  std::vector<std::string> ours;
  std::copy_if(env.begin(), env.end(), std::back_inserter(ours),
               [](const std::string& e) { return e.starts_with("HIVREL_"); });
  EXPECT_EQ(ours,
            (std::vector<std::string>{"HIVREL_BIN=/opt/hivrel/hivrel", "HIVREL_HOST=renamed",
                                      "HIVREL_VERSION=1700000000", "HIVREL_SCRIPTS=/srv/checks"}));
  // Variables outside the HIVREL_ prefix, such as PATH, pass through unchanged.
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + std::string(getenv("PATH"))), env.end());
}

}  // namespace
}  // namespace hivrel
