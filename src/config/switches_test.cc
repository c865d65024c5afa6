/*
 * Tests the parsing rules through ReadEnvSettings one variable at a time, so each case checks both
 * the parsed value and the default a setting keeps when the value is unset or unusable. Tables
 * cover the four switch families, the sync target and the integer settings.
 */
#include "config/switches.h"

#include <gtest/gtest.h>

#include "config/env_table.h"

namespace hivrel {
namespace {

// The rules are checked through the variables that use them, so each case also checks the
// default the setting keeps when the value is unusable. Unset is written as nullopt.
EnvSettings readOne(std::string_view name, std::optional<std::string> raw) {
  // Answers only the variable under test; every other lookup is unset, so all other fields keep
  // their defaults.
  return ReadEnvSettings([&](std::string_view asked) -> std::optional<std::string> {
    return asked == name ? raw : std::nullopt;
  });
}

std::string label(const std::optional<std::string>& raw) {
  // Quotes the raw text so that white space shows in failure output.
  return raw ? "'" + *raw + "'" : "unset";
}

// Columns a to d are read through HIVREL_MINIMAL, HIVREL_DICT_REBUILD, HIVREL_PUT_SERVER and
// HIVREL_HOSTID. Unset and blank keep each default; "disabled" is on for a and c and off for b and
// d; "00" and "n" are on because only exact words are off.
TEST(SwitchesTest, FourFamilies) {
  struct Case {
    std::optional<std::string> raw;
    bool a, b, c, d;
  } cases[] = {
      {std::nullopt, false, false, true, true},
      {"", false, false, true, true},
      {"  ", false, false, true, true},
      {"0", false, false, false, false},
      {"No ", false, false, false, false},
      {"OFF", false, false, false, false},
      {" false", false, false, false, false},
      {"disabled", true, false, true, false},
      {"Disabled", true, false, true, false},
      {"2", true, true, true, true},
      {"yes", true, true, true, true},
      {"00", true, true, true, true},
      {"n", true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readOne("HIVREL_MINIMAL", c.raw).minimal, c.a) << label(c.raw);
    EXPECT_EQ(readOne("HIVREL_DICT_REBUILD", c.raw).dict_rebuild, c.b) << label(c.raw);
    EXPECT_EQ(readOne("HIVREL_PUT_SERVER", c.raw).put_server, c.c) << label(c.raw);
    EXPECT_EQ(readOne("HIVREL_HOSTID", c.raw).host_id, c.d) << label(c.raw);
  }
}

// Zero, negatives, NaN and non-numbers keep 60; "+Inf" and "100000" are capped to 86400, but
// "1e999" keeps 60 rather than reaching the cap.
TEST(SwitchesTest, SyncTarget) {
  struct Case {
    std::optional<std::string> raw;
    double want;
  } cases[] = {
      {std::nullopt, 60}, {"", 60},        {"-5", 60},    {"abc", 60},
      {"0", 60},          {"NaN", 60},     {"0.5", 0.5},  {" 30 ", 30},
      {"100000", 86400},  {"+Inf", 86400}, {"1e999", 60}, {"86400", 86400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readOne("HIVREL_SYNC_TARGET", c.raw).sync_target, c.want) << label(c.raw);
}

// One table covers several integer fields through a pointer to member. Off words give 0 only for
// the seeder wait and the memory percentage; the re-registration interval clamps negatives to 0;
// the RTT TTLs refuse 0 and negatives; "1.5" is refused because an integer is required.
TEST(SwitchesTest, NumericRules) {
  struct Case {
    const char* name;
    // Selects the EnvSettings field that the case checks.
    int64_t EnvSettings::*field;
    std::optional<std::string> raw;
    int64_t want;
  } cases[] = {
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, std::nullopt, 600},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "", 600},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "Off", 0},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "0", 0},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "DISABLED", 0},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "-1", 600},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "30", 30},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "90000", 86400},
      {"HIVREL_SEEDER_WAIT", &EnvSettings::seeder_wait, "soon", 600},
      {"HIVREL_REREG_INTERVAL", &EnvSettings::rereg_interval, "", 60},
      {"HIVREL_REREG_INTERVAL", &EnvSettings::rereg_interval, "x", 60},
      {"HIVREL_REREG_INTERVAL", &EnvSettings::rereg_interval, "0", 0},
      {"HIVREL_REREG_INTERVAL", &EnvSettings::rereg_interval, "-3", 0},
      {"HIVREL_REREG_INTERVAL", &EnvSettings::rereg_interval, " 45 ", 45},
      {"HIVREL_RM_SKEW", &EnvSettings::rm_skew, "", 600},
      {"HIVREL_RM_SKEW", &EnvSettings::rm_skew, "0", 0},
      {"HIVREL_RM_SKEW", &EnvSettings::rm_skew, "-1", 600},
      {"HIVREL_RM_SKEW", &EnvSettings::rm_skew, "120", 120},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "", 5},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "no", 0},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "0", 0},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "150", 100},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "12", 12},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "-2", 5},
      {"HIVREL_MEM_MAX_PCT", &EnvSettings::mem_max_pct, "lots", 5},
      {"HIVREL_SCRIPTS_TIMEOUT", &EnvSettings::scripts_timeout, "", 15},
      {"HIVREL_SCRIPTS_TIMEOUT", &EnvSettings::scripts_timeout, "0", 15},
      {"HIVREL_SCRIPTS_TIMEOUT", &EnvSettings::scripts_timeout, "99999", 86400},
      {"HIVREL_SCRIPTS_TIMEOUT", &EnvSettings::scripts_timeout, "20", 20},
      {"HIVREL_SCRIPTS_REUSE", &EnvSettings::scripts_reuse, "0", 200},
      {"HIVREL_SCRIPTS_REUSE", &EnvSettings::scripts_reuse, "x", 200},
      {"HIVREL_SCRIPTS_REUSE", &EnvSettings::scripts_reuse, "1", 1},
      {"HIVREL_SCRIPTS_REUSE", &EnvSettings::scripts_reuse, "200000", 100000},
      {"HIVREL_RTT_TTL", &EnvSettings::rtt_ttl, "0", 600},
      {"HIVREL_RTT_TTL", &EnvSettings::rtt_ttl, " 7", 7},
      {"HIVREL_RTT_FAIL_TTL", &EnvSettings::rtt_fail_ttl, "-9", 120},
      {"HIVREL_TEST_HOSTS_REFRESH", &EnvSettings::test_hosts_refresh, "1.5", 60},
  };
  // Reads the field named by c.field from the returned record.
  for (const Case& c : cases)
    EXPECT_EQ(readOne(c.name, c.raw).*c.field, c.want) << c.name << " " << label(c.raw);
}

}  // namespace
}  // namespace hivrel
