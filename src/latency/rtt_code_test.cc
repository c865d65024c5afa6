/*
 * Pins reference points of the latency scale, the clamping of the three thresholds, the RTT value
 * writer and its tolerant parser, the display texts and the environment readers.
 */
#include "latency/rtt_code.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(RTTCodeTest, ScaleAndReferencePoints) {
  struct Case {
    double us;
    uint8_t code;
  } cases[] = {
      {0, 1},        {1, 1},         {1000, 113},    {10000, 150}, {50000, 176},
      {100000, 187}, {1000000, 224}, {5000000, 249}, {1e12, 249},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFromRTTUS(c.us), c.code) << c.us;
  EXPECT_NEAR(CodeMs(150), 10, 0.4);
  EXPECT_NEAR(CodeMs(224), 1000, 40);
  EXPECT_EQ(CodeFromRTTUS(CodeMs(176) * 1000), 176);  // a code's milliseconds give it back
}

TEST(RTTCodeTest, Thresholds) {
  RTTThresholds d = ComputeThresholds(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(d.warn, 150);
  EXPECT_EQ(d.crit, 176);
  EXPECT_EQ(d.hard, 224);
  // Warn " 100 " is trimmed and gives 187, which is clamped to crit 176. Hard "x" falls back to
  // its 1000 ms default, code 224.
  RTTThresholds w = ComputeThresholds(" 100 ", "50", "x");  // warn above crit comes down
  EXPECT_EQ(w.warn, 176);
  EXPECT_EQ(w.crit, 176);
  EXPECT_EQ(w.hard, 224);
  // Warn "-3" falls back to 10 ms. Crit 1000 ms gives 224, and hard 10 ms gives 150, which is
  // raised to crit.
  RTTThresholds h = ComputeThresholds("-3", "1000", "10");  // hard below crit comes up
  EXPECT_EQ(h.warn, 150);
  EXPECT_EQ(h.crit, 224);
  EXPECT_EQ(h.hard, 224);
  EXPECT_EQ(SeverityOfCode(149, d), 0);
  EXPECT_EQ(SeverityOfCode(150, d), 1);
  EXPECT_EQ(SeverityOfCode(176, d), 2);
  EXPECT_EQ(SeverityOfCode(kCodeConnectFailed, d), 2);
}

TEST(RTTCodeTest, ValueWriterAndParser) {
  // 254 is written FE and 150 is written 96. The head repeats the highest code.
  EXPECT_EQ(encodeRTTPairs({{"alpha", 150}, {"beta", 254}}), "FE beta:FE alpha:96");
  EXPECT_EQ(encodeRTTPairs({{"b", 7}, {"a", 7}}), "07 a:07 b:07");
  EXPECT_EQ(encodeRTTPairs({}), "");
  std::vector<RTTPair> many;
  for (int i = 0; i < 200; ++i) many.push_back({"h" + std::to_string(1000 + i), 100});
  // 200 pairs are cut to the 128 kept by the writer.
  EXPECT_EQ(ParseRTTValue(encodeRTTPairs(many)).pairs.size(), kMaxRTTPairs);

  struct Case {
    std::string value;
    uint8_t head;
    std::vector<RTTPair> pairs;
  } cases[] = {
      {"96 alpha:96", 150, {{"alpha", 150}}},
      {"FE", 254, {}},
      {"zz a:96 b:1 c:", 0, {{"a", 150}}},
      {"fe\tx:fe :96 y:9G", 254, {{"x", 254}}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    ParsedRTT p = ParseRTTValue(c.value);
    EXPECT_EQ(p.head, c.head) << c.value;
    EXPECT_EQ(p.pairs, c.pairs) << c.value;
  }
}

TEST(RTTCodeTest, DisplayTexts) {
  EXPECT_EQ(rttValueToMs("FE beta:FE alpha:96"), "FAIL beta:FAIL alpha:10ms");
  // 0x71 is 113, the code of about 1 ms. The trailing "junk" item is copied as is.
  EXPECT_EQ(rttValueToMs("FF x:FD y:71 junk"), "FLAP x:SESS y:1.0ms junk");
  EXPECT_EQ(rttValueToMs("96"), "96");  // no blank: not a value
  EXPECT_EQ(rttValueToMs("up 3 days"), "up 3 days");
  struct Case {
    double ms;
    const char* text;
  } cases[] = {{1500, "1.5s"}, {12.5, "13ms"}, {10, "10ms"}, {1.25, "1.2ms"}, {0.85, "850µs"}};
  for (const Case& c : cases) EXPECT_EQ(fmtMs(c.ms), c.text) << c.ms;
}

TEST(RTTCodeTest, EnvironmentReaders) {
  EXPECT_EQ(envSeconds(std::nullopt, 600), 600);
  EXPECT_EQ(envSeconds(" 30 ", 600), 30);
  EXPECT_EQ(envSeconds("0", 600), 600);
  EXPECT_EQ(envSeconds("1.5", 600), 600);
  for (const char* off : {"0", "no", "OFF", " False "}) EXPECT_FALSE(envBool(off, true)) << off;
  for (const char* on : {"1", "yes", "anything"}) EXPECT_TRUE(envBool(on, false)) << on;
  EXPECT_TRUE(envBool("  ", true));
  EXPECT_FALSE(envBool(std::nullopt, false));
}

}  // namespace
}  // namespace hivrel
