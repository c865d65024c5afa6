#include "config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

namespace hivrel {
namespace {

EnvLookup mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, TableRowsAreUniqueAndRead) {
  std::set<std::string_view> names;
  std::set<std::string> asked;
  for (const EnvVarRow& row : EnvVarTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.name == "DEBUG" || row.name.starts_with("HIVREL_")) << row.name;
  }
  ReadEnvSettings([&](std::string_view name) {
    asked.emplace(name);
    return std::nullopt;
  });
  EXPECT_EQ(asked.size(), names.size());
}

TEST(SettingsTest, DefaultsWhenUnset) {
  EnvSettings s = ReadEnvSettings(mapEnv({}));
  EXPECT_FALSE(s.minimal || s.external || s.web_server || s.get_server || s.dict_rebuild ||
               s.debug);
  EXPECT_TRUE(s.put_server && s.dict && s.host_id && s.net_gate && s.rtt_inbound && s.rtt_synth);
  EXPECT_EQ(s.sync_target, 60);
  EXPECT_EQ(s.seeder_wait, 600);
  EXPECT_EQ(s.rereg_interval, 60);
  EXPECT_EQ(s.rm_skew, 600);
  EXPECT_EQ(s.mem_max_pct, 5);
  EXPECT_EQ(s.rtt_ttl, 600);
  EXPECT_EQ(s.rtt_fail_ttl, 120);
  EXPECT_EQ(s.test_hosts_refresh, 60);
  EXPECT_EQ(s.scripts_timeout, 15);
  EXPECT_EQ(s.scripts_reuse, 200);
  EXPECT_FALSE(s.scripts_pool.has_value());
  EXPECT_EQ(s.scripts, "");
  EXPECT_EQ(s.seeder, "");
}

TEST(SettingsTest, EachVariableReachesItsSetting) {
  EnvSettings s = ReadEnvSettings(mapEnv({
      {"DEBUG", "qvt417"},
      {"HIVREL_MINIMAL", "disabled"},
      {"HIVREL_EXTERNAL", "1"},
      {"HIVREL_WEB_SERVER", "on"},
      {"HIVREL_GET_SERVER", "yes"},
      {"HIVREL_PUT_SERVER", "0"},
      {"HIVREL_DICT_REBUILD", "yes"},
      {"HIVREL_DICT", "disabled"},
      {"HIVREL_SYNC_TARGET", "0.5"},
      {"HIVREL_SEEDER_WAIT", "Off"},
      {"HIVREL_REREG_INTERVAL", "0"},
      {"HIVREL_RM_SKEW", "30"},
      {"HIVREL_MEM_MAX_PCT", "off"},
      {"HIVREL_HOSTID", "disabled"},
      {"HIVREL_NETGATE", "false"},
      {"HIVREL_RTT_INBOUND", "no"},
      {"HIVREL_RTT_SYNTH", "0"},
      {"HIVREL_RTT_TTL", "9"},
      {"HIVREL_RTT_FAIL_TTL", "8"},
      {"HIVREL_TEST_HOSTS_REFRESH", "7"},
      {"HIVREL_SCRIPTS", "  /srv/checks "},
      {"HIVREL_SCRIPTS_TIMEOUT", "5"},
      {"HIVREL_SCRIPTS_POOL", " 3"},
      {"HIVREL_SCRIPTS_REUSE", "10"},
      {"HIVREL_WSL_DISTRO", " Debian "},
      {"HIVREL_SEEDER", " seed01 "},
      {"HIVREL_SEEDER_ADDR", "10.1.2.3"},
      {"HIVREL_NETWORK_KEY_FILE", "/etc/hivrel/network.key"},
      {"HIVREL_BIN_KEY_FILE", "/etc/hivrel/bin.key"},
  }));
  EXPECT_TRUE(s.debug && s.minimal && s.external && s.web_server && s.get_server && s.dict_rebuild);
  EXPECT_FALSE(s.put_server || s.dict || s.host_id || s.net_gate || s.rtt_inbound || s.rtt_synth);
  EXPECT_EQ(s.sync_target, 0.5);
  EXPECT_EQ(s.seeder_wait, 0);
  EXPECT_EQ(s.rereg_interval, 0);
  EXPECT_EQ(s.rm_skew, 30);
  EXPECT_EQ(s.mem_max_pct, 0);
  EXPECT_EQ(s.rtt_ttl, 9);
  EXPECT_EQ(s.rtt_fail_ttl, 8);
  EXPECT_EQ(s.test_hosts_refresh, 7);
  EXPECT_EQ(s.scripts, "/srv/checks");
  EXPECT_EQ(s.scripts_timeout, 5);
  EXPECT_EQ(s.scripts_pool, " 3");
  EXPECT_EQ(s.scripts_reuse, 10);
  EXPECT_EQ(s.wsl_distro, "Debian");
  EXPECT_EQ(s.seeder, "seed01");
  EXPECT_EQ(s.seeder_addr, "10.1.2.3");
  EXPECT_EQ(s.network_key_file, "/etc/hivrel/network.key");
  EXPECT_EQ(s.bin_key_file, "/etc/hivrel/bin.key");
}

TEST(SettingsTest, MinimalFamilyAEdgeCases) {
  for (auto [raw, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"0", false}, {"No ", false}, {"disabled", true}, {"2", true}}) {
    EXPECT_EQ(ReadEnvSettings(mapEnv({{"HIVREL_MINIMAL", raw}})).minimal, want) << raw;
  }
}

TEST(SettingsTest, SyncWaitFormula) {
  struct Case {
    double target;
    int64_t n;
    int32_t want;
  } cases[] = {
      {60, 0, 121},   {60, 1, 121},   {60, 2, 121},       {60, 4, 61},      {60, 16, 31},
      {60, 1024, 13}, {0.5, 1024, 2}, {86400, 2, 172801}, {60, 1 << 20, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeSyncWait(c.target, c.n), c.want) << c.n;

  EnvSettings env;
  Settings settings(env, "1794394319", ExeFacts{}, "web01");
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
