/*
 * Tests for the report text. The parse rules are tabulated case by case. Other tests check that
 * HostsOfLines picks exactly the hosts the parser would, that several texts parse into one report
 * in order, and that Blob output parses back. The last test checks that Add reads the node's name
 * anew on each call.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace hivrel {
namespace {

TEST(ReportTest, ParseRules) {
  struct Case {
    std::string text;
    Page want;
  } cases[] = {
      {"host\t1\tdisk\t 80%\r\n", {{"host", "disk", 1, "80%"}}},
      {"a\t0\tt\n", {}},                                     // three fields: dropped
      {"a\t0\tt\tv\textra\n", {{"a", "t", 0, "v\textra"}}},  // fourth tab stays in value
      {"a\t7\tt\tv", {{"a", "t", 2, "v"}}},                  // no final newline needed
      {"a\t+1\tt\tv\n", {{"a", "t", 1, "v"}}},
      {"a\t 1\tt\tv\n", {{"a", "t", 2, "v"}}},
      {"a\t-1\tt\tv\n", {{"a", "t", 2, "v"}}},
      {"a\tok\tt\tv\n", {{"a", "t", 2, "v"}}},
      {"a\t\tt\tv\n", {{"a", "t", 2, "v"}}},
      {" a \t2\t t \t\n", {{"a", "t", 2, ""}}},
      {"", {}},
      {"\n\n\n", {}},
      {"a\t0\tt\tv\n\nb\t1\tu\tw\n", {{"a", "t", 0, "v"}, {"b", "u", 1, "w"}}},
  };
  // Each case parses a single text, so the page compares line for line with the expected host,
  // test, status and value.
  for (const Case& c : cases) EXPECT_EQ(Report::parse({c.text}).page(), c.want) << c.text;
}

// The scan for one test's lines reads a text exactly as the parser does.
TEST(ReportTest, HostsOfLinesMatchesTheParser) {
  // Each line exercises one rule: trimming, a different value, a short line, an empty host and
  // case sensitivity of the test.
  const std::string text =
      " web01 \t0\t Minimal \t 1 \r\n"  // trimmed like the parser trims
      "web02\t0\tMinimal\t0\n"          // another value
      "web03\t0\tMinimal\n"             // three fields: not a line
      "\t2\tMinimal\t1\n"               // no host
      "web04\t1\tminimal\t1\n";         // tests are case-sensitive
  std::vector<std::string> parsed;
  const Report report = Report::parse({text});
  for (const Line& line : report.page()) {
    if (line.Test == "Minimal" && line.Value == "1") parsed.push_back(line.Host);
  }
  EXPECT_EQ(HostsOfLines(text, "Minimal", "1"), parsed);
  // The empty host shows that a line with no host still counts, for the parser and for
  // HostsOfLines alike. web04 is left out because "minimal" differs in case.
  EXPECT_EQ(parsed, (std::vector<std::string>{"web01", ""}));
}

TEST(ReportTest, ParseSeveralTexts) {
  // The empty middle text adds nothing, so the second line comes from the third text.
  Report r = Report::parse({"a\t0\tt\tv\n", "", "b\t1\tu\tw\n"});
  ASSERT_EQ(r.page().size(), 2u);
  EXPECT_EQ(r.page()[1].Host, "b");
}

TEST(ReportTest, BlobRoundTrip) {
  Report r;
  r.Append(" web01 ", 1, " disk ", " 75% used ");
  r.Append("web01", 0, "ntp", "a\tb");
  std::string blob = r.Blob();
  // Blob writes the value untrimmed and unescaped, so " 75% used " and the tab inside "a\tb"
  // appear as given.
  EXPECT_EQ(blob, "web01\t1\tdisk\t 75% used \nweb01\t0\tntp\ta\tb\n");
  EXPECT_EQ(blob.capacity() >= blob.size(), true);
  // On the way back the value is trimmed, and the tab stays in it because only the first three
  // tabs separate fields.
  Page back = Report::parse({blob}).page();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Value, "75% used");
  EXPECT_EQ(back[1].Value, "a\tb");
  EXPECT_EQ(Report().Blob(), "");
}

// Add reads MyID at the moment of each call, so lines added before and after SetMyID carry
// different hosts.
TEST(ReportTest, AddUsesTheCurrentName) {
  Settings settings(EnvSettings{}, "1", ExeFacts{}, "web01");
  Report r;
  r.Add(settings, 0, "Uptime", "3 days");
  settings.SetMyID("web01.example.lan");
  r.Add(settings, 2, "disk", "full");
  EXPECT_EQ(r.Blob(), "web01\t0\tUptime\t3 days\nweb01.example.lan\t2\tdisk\tfull\n");
}

}  // namespace
}  // namespace hivrel
