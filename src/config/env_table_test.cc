/*
 * Tests the environment table through ReadEnvSettings, using an injected lookup in place of the
 * process environment. A recording lookup checks which names are asked for. An empty map checks
 * every default, and a full map checks that each variable lands in its own field. The expectations
 * also pin the accepted switch spellings and which variables are trimmed.
 */
#include "config/env_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace hivrel {
namespace {

// Builds a lookup over a fixed map. The transparent comparator lets find take the string_view name
// without building a string.
EnvLookup mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every variable is one row; start-up asks for exactly the rows that fill a setting, once
// each, and never for the ones only documented.
TEST(EnvTableTest, EachRowIsReadOnce) {
  std::set<std::string_view> names, read;
  for (const EnvVarRow& row : EnvVarTable()) {
    // insert returns false in second for a repeated name, which catches a variable listed twice.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.name == "DEBUG" || row.name.starts_with("HIVREL_")) << row.name;
    // apply and default_text must be null together; a row with only one of them would be half
    // documented.
    EXPECT_EQ(row.apply == nullptr, row.default_text == nullptr) << row.name;
    if (row.apply != nullptr) read.insert(row.name);
  }
  std::multiset<std::string> asked;
  ReadEnvSettings([&](std::string_view name) {
    asked.emplace(name);
    // Reporting every variable as unset keeps all fields at their defaults, so this test checks
    // only which names were asked for.
    return std::nullopt;
  });
  EXPECT_EQ(std::set<std::string_view>(asked.begin(), asked.end()), read);
  // The multiset keeps duplicates, so matching sizes proves that no name was looked up twice.
  EXPECT_EQ(asked.size(), read.size());
  EXPECT_FALSE(read.contains("HIVREL_SYSLOG"));
  EXPECT_TRUE(read.contains("HIVREL_SEEDER"));
}

TEST(EnvTableTest, DefaultsWhenUnset) {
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

TEST(EnvTableTest, EachVariableReachesItsSetting) {
  // Each variable is given a value whose parsed result is checked below. Some values are spellings
  // or padded texts that show a parser's rule, such as "Off" or surrounding spaces.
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
  // "Off" gives 0 for the seeder wait, so this parser accepts an off word in mixed case as zero.
  EXPECT_EQ(s.seeder_wait, 0);
  EXPECT_EQ(s.rereg_interval, 0);
  EXPECT_EQ(s.rm_skew, 30);
  EXPECT_EQ(s.mem_max_pct, 0);
  EXPECT_EQ(s.rtt_ttl, 9);
  EXPECT_EQ(s.rtt_fail_ttl, 8);
  EXPECT_EQ(s.test_hosts_refresh, 7);
  EXPECT_EQ(s.scripts, "/srv/checks");
  EXPECT_EQ(s.scripts_timeout, 5);
  // The pool value keeps its leading space, unlike the trimmed path and name variables around it.
  EXPECT_EQ(s.scripts_pool, " 3");
  EXPECT_EQ(s.scripts_reuse, 10);
  EXPECT_EQ(s.wsl_distro, "Debian");
  EXPECT_EQ(s.seeder, "seed01");
  EXPECT_EQ(s.seeder_addr, "10.1.2.3");
  EXPECT_EQ(s.network_key_file, "/etc/hivrel/network.key");
  EXPECT_EQ(s.bin_key_file, "/etc/hivrel/bin.key");
}

}  // namespace
}  // namespace hivrel
