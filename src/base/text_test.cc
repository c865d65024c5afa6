/*
 * Tests pin down the byte-text helpers: Unicode-aware trimming and splitting, the escaped quote
 * form and its length-capped variant, rune decoding and encoding, the strict integer and real
 * parsers, and zero-padded hex. Most tests are table-driven and compare against literal expected
 * strings. The raw string literals show exactly which escapes Quote must produce.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hivrel {
namespace {

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2003\u2003", ""},
      {"\xffx\xff", "\xffx\xff"},  // invalid bytes are not space
      {"é ", "é"},
  };
  // A failure prints its input through Quote, so invisible spaces and invalid bytes are readable
  // in the message.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, Fields) {
  EXPECT_EQ(Fields("  a b\t c\r\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(Fields("\u00a0x\u3000y"), (std::vector<std::string_view>{"x", "y"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(Fields("one"), (std::vector<std::string_view>{"one"}));
}

TEST(TextTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web01", R"("web01")"},
      {"a/b", R"("a/b")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"q\"\\", R"("q\"\\")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"é✓", "\"é✓\""},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, QuoteCutBoundsOutsideText) {
  // The ESC byte of a terminal control sequence comes out as \x1b, so quoted outside text cannot
  // act as a control sequence on the terminal that shows the log.
  EXPECT_EQ(QuoteCut("web\x1b[2J", 16), R"("web\x1b[2J")");
  std::string escaped;
  for (size_t i = 0; i < kLogQuoteLimit; ++i) escaped += "\\r";
  // Worked count: 1 << 20 is 1048576 bytes. The default limit keeps 256 of them, each CR written
  // as \r, and reports 1048576 - 256 = 1048320 more bytes.
  EXPECT_EQ(QuoteCut(std::string(1 << 20, '\r')), "\"" + escaped + "\"... (1048320 more bytes)");
  EXPECT_EQ(QuoteCut("abcdef", 3), R"("abc"... (3 more bytes))");
}

TEST(TextTest, DecodeRuneRejectsMalformed) {
  EXPECT_EQ(DecodeRune("\xc3\xa9").rune, U'é');
  EXPECT_EQ(DecodeRune("\xc0\x80").rune, kRuneError);      // overlong
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").rune, kRuneError);  // surrogate
  // These are the first two bytes of a three-byte sequence, so the decoder reports the error rune
  // and consumes a single byte.
  EXPECT_EQ(DecodeRune("\xe2\x82").width, 1u);             // truncated
  std::string out;
  AppendRune(out, U'\U0001F600');
  EXPECT_EQ(DecodeRune(out).rune, U'\U0001F600');
}

TEST(TextTest, ParseInt64) {
  EXPECT_EQ(ParseInt64("42"), 42);
  EXPECT_EQ(ParseInt64("+7"), 7);
  // Both int64 extremes parse, while one past the maximum is rejected in the loop below.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "9223372036854775808", " 1", "1 ", "1.0", "0x10", "--1"})
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
}

TEST(TextTest, ParseReal) {
  EXPECT_EQ(ParseReal("0.5"), 0.5);
  EXPECT_EQ(ParseReal("-5"), -5.0);
  EXPECT_EQ(ParseReal("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(*ParseReal("Inf")));
  EXPECT_TRUE(std::isnan(*ParseReal("NaN")));
  // "1e999" overflows a double and is rejected rather than returned as infinity, unlike the
  // literal "Inf" above, which is accepted.
  for (const char* bad : {"", "abc", "1e999", " 1", "1x"})
    EXPECT_EQ(ParseReal(bad), std::nullopt) << bad;
}

TEST(TextTest, Hex8KeepsLeadingZeros) {
  EXPECT_EQ(Hex8(0), "00000000");
  EXPECT_EQ(Hex8(0x0a1b2c), "000a1b2c");
  EXPECT_EQ(Hex8(0xDEADBEEF), "deadbeef");
}

}  // namespace
}  // namespace hivrel
