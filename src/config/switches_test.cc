#include "config/switches.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hivrel {
namespace {

using Raw = std::optional<std::string_view>;

TEST(SwitchesTest, FourFamilies) {
  struct Case {
    Raw raw;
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
    std::string label = c.raw ? std::string(*c.raw) : "<unset>";
    EXPECT_EQ(ParseSwitch(SwitchFamily::kA, c.raw), c.a) << label;
    EXPECT_EQ(ParseSwitch(SwitchFamily::kB, c.raw), c.b) << label;
    EXPECT_EQ(ParseSwitch(SwitchFamily::kC, c.raw), c.c) << label;
    EXPECT_EQ(ParseSwitch(SwitchFamily::kD, c.raw), c.d) << label;
  }
}

TEST(SwitchesTest, SyncTarget) {
  struct Case {
    Raw raw;
    double want;
  } cases[] = {
      {std::nullopt, 60}, {"", 60},        {"-5", 60},    {"abc", 60},
      {"0", 60},          {"NaN", 60},     {"0.5", 0.5},  {" 30 ", 30},
      {"100000", 86400},  {"+Inf", 86400}, {"1e999", 60}, {"86400", 86400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SyncTargetFrom(c.raw), c.want) << (c.raw ? *c.raw : "<unset>");
}

TEST(SwitchesTest, NumericRules) {
  struct Case {
    int64_t (*rule)(Raw);
    Raw raw;
    int64_t want;
  } cases[] = {
      {SeederWaitFrom, std::nullopt, 600},
      {SeederWaitFrom, "", 600},
      {SeederWaitFrom, "Off", 0},
      {SeederWaitFrom, "0", 0},
      {SeederWaitFrom, "DISABLED", 0},
      {SeederWaitFrom, "-1", 600},
      {SeederWaitFrom, "30", 30},
      {SeederWaitFrom, "90000", 86400},
      {SeederWaitFrom, "soon", 600},
      {ReregIntervalFrom, std::nullopt, 60},
      {ReregIntervalFrom, "x", 60},
      {ReregIntervalFrom, "0", 0},
      {ReregIntervalFrom, "-3", 0},
      {ReregIntervalFrom, " 45 ", 45},
      {RmSkewFrom, std::nullopt, 600},
      {RmSkewFrom, "0", 0},
      {RmSkewFrom, "-1", 600},
      {RmSkewFrom, "120", 120},
      {MemMaxPctFrom, "", 5},
      {MemMaxPctFrom, "no", 0},
      {MemMaxPctFrom, "0", 0},
      {MemMaxPctFrom, "150", 100},
      {MemMaxPctFrom, "12", 12},
      {MemMaxPctFrom, "-2", 5},
      {MemMaxPctFrom, "lots", 5},
      {ScriptsTimeoutFrom, std::nullopt, 15},
      {ScriptsTimeoutFrom, "0", 15},
      {ScriptsTimeoutFrom, "99999", 86400},
      {ScriptsTimeoutFrom, "20", 20},
      {ScriptsReuseFrom, "0", 200},
      {ScriptsReuseFrom, "x", 200},
      {ScriptsReuseFrom, "1", 1},
      {ScriptsReuseFrom, "200000", 100000},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].rule(cases[i].raw), cases[i].want) << "case " << i;
  EXPECT_EQ(PositiveSecondsOr("0", 120), 120);
  EXPECT_EQ(PositiveSecondsOr(" 7", 120), 7);
}

}  // namespace
}  // namespace hivrel
