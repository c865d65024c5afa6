/*
 * Tests ParseCommandLine for its accepted forms, its stopping rules, its error messages and its
 * help handling. It also checks the flag table itself: every row sets exactly its own field, and
 * the rows stay in name order. The cases are table-driven, and each failure is labelled with its
 * first argument.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace hivrel {
namespace {

// Copies the list into a vector so it can be passed as the span the parser takes.
Result<CommandLine> parse(std::initializer_list<std::string> args) {
  std::vector<std::string> v(args);
  return ParseCommandLine(v);
}

TEST(FlagsTest, DefaultsAndPositionals) {
  Result<CommandLine> cl = parse({"status", "web01", "-minimal"});
  ASSERT_TRUE(cl);
  // The first positional stops parsing, so the later -minimal stays a positional and the field
  // keeps its default.
  EXPECT_EQ(cl->args, (std::vector<std::string>{"status", "web01", "-minimal"}));
  EXPECT_FALSE(cl->minimal);
  EXPECT_TRUE(cl->put_server);
  EXPECT_EQ(cl->test_hosts, 0);
  EXPECT_FALSE(cl->flagPassed("put-server"));
}

// Mixes single and double dashes, inline and separate values, and a value that itself looks like a
// flag.
TEST(FlagsTest, FormsOfFlags) {
  Result<CommandLine> cl = parse({"-minimal", "--external", "-put-server=false", "--get", "^web",
                                  "-test_hosts=5", "-syslog", "-x", "-put=/tmp/r", "status", "a"});
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_TRUE(cl->minimal);
  EXPECT_TRUE(cl->external);
  EXPECT_FALSE(cl->put_server);
  EXPECT_TRUE(cl->flagPassed("put-server"));
  EXPECT_EQ(cl->get, "^web");
  EXPECT_EQ(cl->test_hosts, 5);
  EXPECT_EQ(cl->syslog, "-x");  // a value flag takes the next argument whatever it is
  EXPECT_EQ(cl->put, "/tmp/r");
  EXPECT_EQ(cl->args, (std::vector<std::string>{"status", "a"}));
}

TEST(FlagsTest, BooleanValuesAndStops) {
  struct Case {
    std::vector<std::string> args;
    bool minimal;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-minimal=true"}, true, {}},
      {{"-minimal=0"}, false, {}},
      {{"-minimal=F"}, false, {}},
      {{"-minimal=T", "x"}, true, {"x"}},
      {{"-minimal", "false"}, true, {"false"}},  // a boolean never takes the next argument
      {{"--", "-minimal"}, false, {"-minimal"}},
      {{"-", "-minimal"}, false, {"-", "-minimal"}},
      {{"x", "-minimal"}, false, {"x", "-minimal"}},
  };
  // A lone "-" counts as a positional, not a flag, so it and everything after it are kept
  // unparsed.
  for (const Case& c : cases) {
    Result<CommandLine> cl = ParseCommandLine(c.args);
    ASSERT_TRUE(cl) << c.args[0];
    EXPECT_EQ(cl->minimal, c.minimal) << c.args[0];
    EXPECT_EQ(cl->args, c.rest) << c.args[0];
  }
}

// Each message must match exactly. Note the wording differs between booleans ("for -name") and
// integers ("for flag -name").
TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-get"}, "flag needs an argument: -get"},
      {{"-minimal=maybe"}, "invalid boolean value \"maybe\" for -minimal: parse error"},
      {{"-test_hosts", "many"}, "invalid value \"many\" for flag -test_hosts: parse error"},
      {{"-test_hosts=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -test_hosts: parse error"},
      {{"---minimal"}, "bad flag syntax: ---minimal"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Result<CommandLine> cl = ParseCommandLine(c.args);
    ASSERT_FALSE(cl) << c.args[0];
    EXPECT_EQ(cl.error().message(), c.error);
  }
}

TEST(FlagsTest, HelpRequests) {
  for (const char* h : {"-h", "-help", "--help", "-h=1"}) {
    // Help wins even though -nope follows, because parsing returns as soon as help is seen. "-h=1"
    // shows that an inline value does not matter.
    Result<CommandLine> cl = parse({"-minimal", h, "-nope"});
    ASSERT_TRUE(cl) << h;
    EXPECT_TRUE(cl->help) << h;
  }
}

// Each row sets its own field and no other: parsing one flag away from its default changes
// exactly the field of that row.
TEST(FlagsTest, EachFlagSetsItsOwnField) {
  // Lists the rows whose field differs from a default CommandLine. std::visit dispatches on the
  // member pointer type held by each row.
  auto changed = [](const CommandLine& cl) {
    const CommandLine defaults;
    std::vector<std::string_view> names;
    for (const FlagDef& def : DaemonFlags()) {
      bool differs =
          std::visit([&](auto field) { return cl.*field != defaults.*field; }, def.field);
      if (differs) names.push_back(def.name);
    }
    return names;
  };
  for (const FlagDef& def : DaemonFlags()) {
    std::string value = std::visit(
        [&](auto field) -> std::string {
          using T = std::remove_cvref_t<decltype(CommandLine{}.*field)>;
          // A boolean gets the opposite of its default, so put-server, which defaults to true, is
          // tested with false.
          if constexpr (std::is_same_v<T, bool>) return CommandLine{}.*field ? "false" : "true";
          if constexpr (std::is_same_v<T, int64_t>) return "7";
          return "x";
        },
        def.field);
    std::string arg = "-";
    arg.append(def.name).append("=").append(value);
    Result<CommandLine> cl = parse({arg});
    ASSERT_TRUE(cl) << def.name;
    // Exactly one field changes, and it is this row's own, which catches two rows that share a
    // field.
    EXPECT_EQ(changed(*cl), std::vector<std::string_view>{def.name}) << def.name;
    EXPECT_TRUE(cl->flagPassed(def.name));
  }
}

TEST(FlagsTest, TableIsInNameOrder) {
  auto flags = DaemonFlags();
  EXPECT_TRUE(std::is_sorted(flags.begin(), flags.end(),
                             [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; }));
  // Adding or removing a flag must update this count of twelve.
  EXPECT_EQ(flags.size(), 12u);
}

}  // namespace
}  // namespace hivrel
