#include "report/report_field.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(ReportFieldTest, CleanField) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  75% used ", "75% used"},
      {"a\tb\r\nc", "a b  c"},
      {"\tdisk\n", "disk"},
      {"\u00a0x\u00a0", "x"},
      {"bad\xff", "bad\xff"},           // no line break: bytes kept as they are
      {"bad\xff\tok", "bad\uFFFD ok"},  // rune by rune: invalid bytes become U+FFFD
      {"\t\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanReportField(c.in), c.want) << c.in;
}

TEST(ReportFieldTest, CleanHost) {
  EXPECT_EQ(cleanReportHost(" web01 "), "web01");
  EXPECT_EQ(cleanReportHost("web\t01"), "web 01");
  EXPECT_EQ(cleanReportHost(std::string(200, 'h')), std::string(200, 'h'));
  EXPECT_EQ(cleanReportHost(std::string(201, 'h')), std::nullopt);
  EXPECT_EQ(cleanReportHost("a/b"), std::nullopt);
  EXPECT_EQ(cleanReportHost("  "), std::nullopt);
}

}  // namespace
}  // namespace hivrel
