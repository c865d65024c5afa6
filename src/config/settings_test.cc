/*
 * Checks the sync-wait formula, the stripping of upgrade suffixes, how executable facts are
 * derived and resolved, the fallbacks for the scripts directory and the version, and that mode
 * switches start from the environment and then follow their setters.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(SettingsTest, SyncWaitFormula) {
  struct Case {
    double target;
    int64_t n;
    int32_t want;
  } cases[] = {
      {60, 0, 121},   {60, 1, 121},   {60, 2, 121},       {60, 4, 61},      {60, 16, 31},
      {60, 1024, 13}, {0.5, 1024, 2}, {86400, 2, 172801}, {60, 1 << 20, 7},
  };
  // Traced: 1024 hosts give log2 10, so 120 / 10 + 1 = 13; 0.5 over 1024 hosts gives 0 + 1 = 1,
  // raised to the floor of 2; 86400 over 2 hosts gives 172800 + 1.
  for (const Case& c : cases) EXPECT_EQ(ComputeSyncWait(c.target, c.n), c.want) << c.n;

  EnvSettings env;
  Settings settings(env, "1794394319", ExeFacts{}, "web01");
  // The wait stays 0 until SetSyncWait is first called.
  EXPECT_EQ(settings.SyncWait(), 0);
  settings.SetSyncWait(16);
  EXPECT_EQ(settings.SyncWait(), 31);
}

TEST(SettingsTest, CanonicalBase) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"hivrel.exe", "hivrel.exe"},
      {"hivrel.exe.1794394319", "hivrel.exe"},
      {"hivrel.exe.new", "hivrel.exe"},
      {"hivrel.new.17", "hivrel"},
      {"a.b.c", "a.b.c"},
      {"hivrel", "hivrel"},
      {"hivrel.-5", "hivrel"},
      {"hivrel.", "hivrel."},
      {".new", ""},
      {"x.new", "x"},
      {"hivrel.1e5", "hivrel.1e5"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalBase(c.in), c.want) << c.in;
}

std::string noResolve(const std::string&) { return ""; }
std::string fakeResolve(const std::string& path) {
  return path == "/usr/local/bin/hivrel" ? "/opt/hivrel/hivrel.1794394319" : "";
}

TEST(SettingsTest, ExeFacts) {
  ExeFacts f = ExeFactsFrom("/usr/local/bin/hivrel", "ignored", fakeResolve);
  EXPECT_EQ(f.path, "/opt/hivrel/hivrel.1794394319");
  EXPECT_EQ(f.name, "hivrel.1794394319");
  EXPECT_EQ(f.dir, "/opt/hivrel");
  EXPECT_EQ(f.canonical, "hivrel");

  // With no OS path and no resolution, the invoked path is kept as written, while the directory
  // comes back cleaned as "bin".
  f = ExeFactsFrom("", "./bin//hivrel.new", noResolve);
  EXPECT_EQ(f.path, "./bin//hivrel.new");
  EXPECT_EQ(f.dir, "bin");
  EXPECT_EQ(f.canonical, "hivrel");

  EXPECT_EQ(ExeFactsFrom("", "", noResolve).path, "hivrel");
  EXPECT_EQ(ExeFactsFrom("\\\\?\\C:\\hivrel.exe", "", noResolve).path, "C:\\hivrel.exe");
}

TEST(SettingsTest, ScriptsDirAndVersion) {
  EnvSettings env;
  Settings s(env, "1794394319", ExeFactsFrom("/opt/hivrel/hivrel", "", noResolve), "web01");
  EXPECT_EQ(s.ScriptsDir(), "/opt/hivrel/scripts");
  EXPECT_EQ(s.VersionNum(), 1794394319);
  EXPECT_EQ(s.MyID(), "web01");
  s.SetMyID("web01.example.lan");
  EXPECT_EQ(s.MyID(), "web01.example.lan");
  // s copied env when it was built, so this change reaches only the records built below; "abc" is
  // not an integer, so their version number is 0.
  env.scripts = "/srv/checks";
  EXPECT_EQ(Settings(env, "abc", ExeFacts{}, "x").ScriptsDir(), "/srv/checks");
  EXPECT_EQ(Settings(env, "abc", ExeFacts{}, "x").VersionNum(), 0);
}

TEST(SettingsTest, ModeSwitchesStartFromEnvironment) {
  EnvSettings env;
  env.minimal = true;
  env.put_server = false;
  Settings s(env, "1", ExeFacts{}, "x");
  EXPECT_TRUE(s.MinimalMemory());
  EXPECT_FALSE(s.PutServer());
  EXPECT_FALSE(s.Seeder());
  s.SetPutServer(true);
  EXPECT_TRUE(s.PutServer());
}

}  // namespace
}  // namespace hivrel
