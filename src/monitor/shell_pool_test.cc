/*
 * Tests the pool's size parsing, path translation and quoting, prelude key, and eligibility rules,
 * and the Acquire/Release life cycle of real local shells started from a temporary scripts
 * directory. The life-cycle tests start actual shell processes through the PoolTest fixture. They
 * confirm each retirement by waiting until the retired shell's pid no longer exists. Most tests
 * walk a table of cases, so a change in one rule shows up as the one case that names it.
 */
#include "monitor/shell_pool.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "monitor/pool_shell.h"
#include "monitor/pool_test_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"

namespace hivrel::testing {

// Signal 0 only probes the process. ESRCH comes only once the process is gone from the process
// table. A killed but unwaited child would still answer, so this shows the shell was both killed
// and reaped.
bool reaped(pid_t pid) {
  return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

namespace {

// Each raw text is checked twice: with a shell available it must give the listed size, and with
// none it must give 0 whatever the text says.
TEST(PoolSettingsTest, PoolSizeFromRawText) {
  struct Case {
    std::optional<std::string> raw;
    int size;
  };
  // "+3" and the 20-digit number give 1 because from_chars rejects a leading plus and an
  // overflowing value. "33" is capped at the pool maximum of 32.
  const Case cases[] = {
      {std::nullopt, 1}, {"", 1},   {"  ", 1}, {" 3 ", 3}, {"0", 0},  {"32", 32},
      {"33", 32},        {"-2", 1}, {"x", 1},  {"3x", 1},  {"+3", 1}, {"99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poolSizeFrom(c.raw, true), c.size) << c.raw.value_or("(unset)");
    EXPECT_EQ(poolSizeFrom(c.raw, false), 0) << c.raw.value_or("(unset)");
  }
}

TEST(PoolPathTest, TranslationAndQuoting) {
  // Absolute paths pass through unchanged, spaces included. A relative path is joined to the
  // working directory read here.
  EXPECT_EQ(WinToWSL("/srv/ops scripts"), "/srv/ops scripts");
  EXPECT_EQ(WinToWSL(""), std::nullopt);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(WinToWSL("checks/a b"), std::string(cwd) + "/checks/a b");

  EXPECT_EQ(shellQuote("/srv/a b"), "'/srv/a b'");
  EXPECT_EQ(shellQuote("/srv/it's"), "'/srv/it'\\''s'");
  EXPECT_EQ(shellQuote("$(x)`y`"), "'$(x)`y`'");
}

TEST_F(PoolTest, PreludeKey) {
  // A missing common.sh and a directory named common.sh both give no key. The directory is then
  // removed so the cases below can write the file.
  EXPECT_EQ(poolPreludeKey(*ctx_, scripts_), std::nullopt) << "no common.sh";
  mkdir("scripts/common.sh");
  EXPECT_EQ(poolPreludeKey(*ctx_, scripts_), std::nullopt) << "common.sh is a directory";
  std::system(("rmdir '" + scripts_ + "/common.sh'").c_str());

  struct Case {
    std::string content;
    std::optional<std::pair<std::string, std::string>> interp;  // interp, interpA
  };
  // A "/usr/bin/env" line yields the bare interpreter name, shebang arguments join with 0x1F, and
  // a non-shell interpreter yields no key.
  const Case cases[] = {
      {"say() { :; }\n", {{"sh", ""}}},
      {"#!/bin/bash -e -u\n", {{"/bin/bash", "-e\x1f-u"}}},
      {"#!/usr/bin/env dash\n", {{"dash", ""}}},
      {"#!/usr/bin/python3\nprint()\n", std::nullopt},
      {"#!/usr/bin/env perl\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string prelude = script("common.sh", c.content, 0644);
    std::optional<PoolKey> key = poolPreludeKey(*ctx_, scripts_);
    ASSERT_EQ(key.has_value(), c.interp.has_value()) << c.content;
    if (!key) continue;
    EXPECT_EQ(key->interp, c.interp->first);
    EXPECT_EQ(key->interpA, c.interp->second);
    EXPECT_EQ(key->dir, scripts_);
    // The key's size is the file's byte count, so any edit that changes the length changes the
    // key.
    EXPECT_EQ(key->size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(key->hash, hashFileContent(prelude));
    EXPECT_EQ(key->bin, "/opt/hivrel/hivrel");
    EXPECT_EQ(key->host, "node1");
  }
}

TEST_F(PoolTest, WhichScriptsThePoolRuns) {
  struct Case {
    std::string name;
    std::string content;
    std::string prelude_interp;
    bool pooled;
  };
  // The same script can differ by prelude. "#!/usr/bin/env bash" is pooled under "/bin/bash"
  // because only last path elements are compared, but not under "sh". Shebang arguments or a
  // Windows ending always exclude it.
  const Case cases[] = {
      {"plain.sh", "echo hi\n", "sh", true},
      {"plain", "echo hi\n", "/bin/bash", true},
      {"sh.sh", "#!/bin/sh\n", "sh", true},
      {"sh.sh", "#!/bin/sh\n", "/usr/bin/sh", true},
      {"envbash.sh", "#!/usr/bin/env bash\n", "bash", true},
      {"envbash.sh", "#!/usr/bin/env bash\n", "/bin/bash", true},
      {"envbash.sh", "#!/usr/bin/env bash\n", "sh", false},
      {"strict.sh", "#!/bin/sh -e\n", "sh", false},
      {"check.py", "#!/usr/bin/python3\n", "sh", false},
      {"report.ps1", "echo hi\n", "sh", false},
      {"RUN.BAT", "echo hi\n", "sh", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poolEligible(script(c.name, c.content), c.prelude_interp), c.pooled)
        << c.name << " " << c.content << " under " << c.prelude_interp;
  }
}

TEST_F(PoolTest, WhichScriptsTheFallbackRuns) {
  struct Case {
    std::string name;
    std::string content;
    bool eligible;
  };
  // "odd.SH" qualifies by its ending despite a python shebang. The same shebang without the ending
  // does not qualify.
  const Case cases[] = {
      {"noshebang", "echo hi\n", true},
      {"strict", "#!/bin/sh -e\n", true},
      {"envbash", "#!/usr/bin/env bash\n", true},
      {"odd.SH", "#!/usr/bin/python3\n", true},
      {"check", "#!/usr/bin/python3\n", false},
      {"report.ps1", "echo hi\n", false},
      {"tool.exe", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSLDirectEligible(script(c.name, c.content)), c.eligible) << c.name;
  }
}

TEST_F(PoolTest, ShellThatCannotSourceThePreludeIsNotStarted) {
  struct Case {
    std::string prelude;
    std::string error;
  };
  // "exit 0" still fails: the shell ends before it echoes the marker, so no status is read. "sleep
  // 30" outlasts the 300 ms prelude wait and reports a time-out.
  const Case cases[] = {
      {"false\n", "common.sh failed to source"},
      {"exit 0\n", "common.sh failed to source"},
      {"if then\n", "common.sh failed to source"},
      {"sleep 30\n", "common.sh source timed out"},
  };
  for (const Case& c : cases) {
    script("common.sh", c.prelude, 0644);
    Result<ShellHandle> shell = spawnPoolShell(key(), *ctx_, std::chrono::milliseconds(300));
    ASSERT_FALSE(shell.has_value()) << c.prelude;
    EXPECT_EQ(shell.error().message(), c.error) << c.prelude;
  }

  // An empty directory fails translation before any process is started.
  PoolKey nowhere = key();
  nowhere.dir = "";
  Result<ShellHandle> shell = spawnPoolShell(nowhere, *ctx_);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error().message(), "scripts dir not translatable to WSL: ");
}

TEST_F(PoolTest, AcquireReusesTheLastReleasedShellWithinTheLimit) {
  script("common.sh", "", 0644);
  PoolKey k = key();
  // With a limit of 2, a third Acquire returns nullptr while both shells are out.
  ShellHandle first = pool().Acquire(2, k, *ctx_);
  ShellHandle second = pool().Acquire(2, k, *ctx_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool().Acquire(2, k, *ctx_), nullptr) << "two shells live";
  pid_t second_pid = second->proc.pid();
  pool().Release(std::move(first), 200, k);
  pool().Release(std::move(second), 200, k);
  // Idle shells are reused last in, first out, so the shell released second comes back first.
  ShellHandle again = pool().Acquire(2, k, *ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->proc.pid(), second_pid);
  pool().Release(std::move(again), 200, k);
}

TEST_F(PoolTest, ReleaseRetiresShellsUnfitForReuse) {
  // The shells' age is on the pool's clock.
  FakeClock clock;
  configure(std::nullopt, 200, &clock);
  script("common.sh", "", 0644);
  struct Case {
    std::string why;
    std::function<void(PoolShell&, PoolKey&)> spoil;
  };
  const Case cases[] = {
      {"broken", [](PoolShell& s, PoolKey&) { s.broken = true; }},
      {"reuse limit reached", [](PoolShell& s, PoolKey&) { s.uses = 5; }},
      {"older than 1800 s",
       [&](PoolShell&, PoolKey&) { clock.Advance(kShellMaxAge + std::chrono::seconds(1)); }},
      {"released under another key", [](PoolShell&, PoolKey& k) { k.bin = "/usr/bin/other"; }},
      {"pool invalidated meanwhile", [&](PoolShell&, PoolKey&) { pool().Invalidate(); }},
  };
  for (const Case& c : cases) {
    PoolKey k = key();
    ShellHandle shell = pool().Acquire(1, k, *ctx_);
    ASSERT_TRUE(shell) << c.why;
    pid_t pid = shell->proc.pid();
    PoolKey release_key = k;
    // Each spoil breaks exactly one condition in Release. For example, uses of 5 against a reuse
    // limit of 5 fails the uses < limit check.
    c.spoil(*shell, release_key);
    pool().Release(std::move(shell), 5, release_key);
    EXPECT_TRUE(reaped(pid)) << c.why;
    // With a limit of 1, this Acquire succeeds only if Release gave back the retired shell's live
    // slot.
    ShellHandle next = pool().Acquire(1, k, *ctx_);
    ASSERT_TRUE(next) << c.why << ": the live count went down";
    EXPECT_NE(next->proc.pid(), pid) << c.why;
    pool().Release(std::move(next), 5, k);
  }
}

TEST_F(PoolTest, ChangedPreludeRetiresIdleShellsAtTheNextAcquisition) {
  script("common.sh", "say() { :; }\n", 0644);
  PoolKey before = key();
  ShellHandle shell = pool().Acquire(1, before, *ctx_);
  ASSERT_TRUE(shell);
  pid_t pid = shell->proc.pid();
  pool().Release(std::move(shell), 200, before);

  // The new content is longer, so size and hash both change and the key differs.
  script("common.sh", "say() { echo; }\n", 0644);
  PoolKey after = key();
  ASSERT_NE(after, before);
  // The changed key makes Acquire retire the idle shell, which kills it before the new shell is
  // started.
  ShellHandle fresh = pool().Acquire(1, after, *ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->proc.pid(), pid);
  EXPECT_TRUE(reaped(pid));
  pool().Release(std::move(fresh), 200, after);
}

}  // namespace
}  // namespace hivrel::testing
