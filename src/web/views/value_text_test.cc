/*
 * Checks how values are shortened for lists and how that result is rendered as HTML. Values up to
 * 160 bytes pass through unchanged. Longer ones are cut at byte 157, moved back to a character
 * boundary, and given a three-byte ellipsis. RTT values are converted first and then trimmed by
 * whole peers. The HTML cases check that the five special characters are escaped, and that only a
 * shortened non-RTT value gets the span carrying host, test, an optional reporter and the shown
 * text.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.h"
#include "web/views/views.h"

namespace hivrel {
namespace {

const std::string kEllipsis = "\u2026";

// A string counts as valid UTF-8 when ToValidUTF8 returns it unchanged, which proves the cut left
// no partial character.
bool validUTF8(std::string_view s) { return ToValidUTF8(s) == s; }

TEST(SummarizeValueTest, ValuesUpTo160BytesStayAsTheyAre) {
  // Covers the empty value and one exactly at the 160-byte limit, which must not be cut.
  for (std::string value : {std::string(), std::string("91%"), std::string(160, 'x')}) {
    EXPECT_EQ(summarizeValue("disk", value), value);
  }
}

TEST(SummarizeValueTest, LongValueIsCutBefore157WithEllipsis) {
  std::string got = summarizeValue("disk", std::string(200, 'x'));
  EXPECT_EQ(got, std::string(157, 'x') + kEllipsis);
  // 157 kept bytes plus the three-byte ellipsis make exactly the 160-byte limit.
  EXPECT_EQ(got.size(), 160u);
}

// A four-byte character repeated after `offset` ASCII bytes: the cut at 157 moves back to the
// start of the character that holds byte 157.
TEST(SummarizeValueTest, CutNeverSplitsACharacter) {
  // With offset 2 the characters start at 2, 6, …, 154, 158, so byte 157 lies inside the one at
  // 154 and 154 bytes are kept. With offset 1 a character starts exactly at 157, so all 157 bytes
  // stay.
  struct Case {
    size_t offset, kept;
  } cases[] = {{0, 156}, {1, 157}, {2, 154}, {3, 155}};
  for (const Case& c : cases) {
    std::string value(c.offset, 'a');
    // Fifty four-byte characters put every case well past the limit.
    for (int i = 0; i < 50; ++i) value += "\U0001F600";
    std::string got = summarizeValue("note", value);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(got, value.substr(0, c.kept) + kEllipsis);
    EXPECT_TRUE(validUTF8(got));
    EXPECT_LE(got.size(), 160u);
  }
}

// Each field gets a two-digit index (zero-padded below 10), so all fields built with one prefix
// have the same length.
std::string rttValue(int peers, std::string_view prefix) {
  std::string value = "96";
  for (int i = 1; i <= peers; ++i) {
    value.append(" ").append(prefix).append(i < 10 ? "0" : "").append(std::to_string(i));
    value.append(":96");
  }
  return value;
}

// 40 peers minus the six shown leaves 34 counted in the tail.
TEST(SummarizeValueTest, RTTShowsHeadSixPeersAndTheRestCounted) {
  EXPECT_EQ(summarizeValue("RTT", rttValue(40, "peer")),
            "10ms peer01:10ms peer02:10ms peer03:10ms peer04:10ms peer05:10ms peer06:10ms "
            "\u2026+34 more");
}

TEST(SummarizeValueTest, RTTDropsPeersUntilItFits) {
  // Each field is 35 bytes: 4 fit with the head and the tail, 5 do not.
  std::string prefix(28, 'p');
  // Head "10ms " (5 bytes), four 35-byte fields, three blanks and the 12-byte tail " …+36 more"
  // add up to exactly 160.
  std::string got = summarizeValue("RTT", rttValue(40, prefix));
  EXPECT_EQ(got, "10ms " + prefix + "01:10ms " + prefix + "02:10ms " + prefix + "03:10ms " +
                     prefix + "04:10ms \u2026+36 more");
  EXPECT_LE(got.size(), 160u);

  // Not even one peer fits: the head alone, followed by the tail (two blanks).
  EXPECT_EQ(summarizeValue("RTT", "96 " + std::string(200, 'h') + ":96"), "10ms  \u2026+1 more");
}

TEST(SummarizeValueTest, RTTShortAfterConversionAndOtherTestsUnconverted) {
  // The FE codes become FAIL only under the RTT test; any other test keeps the raw text.
  EXPECT_EQ(summarizeValue("RTT", "FE beta:FE alpha:96"), "FAIL beta:FAIL alpha:10ms");
  EXPECT_EQ(summarizeValue("Other", "FE beta:FE alpha:96"), "FE beta:FE alpha:96");
  // An RTT value whose first blank lies past the limit is cut like any text.
  std::string no_blank(200, 'z');
  // With no blank shortRTT returns empty, so the generic cut at 157 applies.
  EXPECT_EQ(summarizeValue("RTT", no_blank), std::string(157, 'z') + kEllipsis);
}

TEST(ValueHTMLTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  // The value fits, so only escaping happens and no span is added.
  EXPECT_EQ(valueHTML("web1", "disk", "web1", "<91%>"), "&lt;91%&gt;");
}

TEST(ValueHTMLTest, ShortenedValueGetsTheShowFullControl) {
  // The '<' counts as one byte when cutting but becomes four once escaped, so the visible part is
  // "&lt;" plus 156 letters.
  std::string value = "<" + std::string(199, 'a');
  std::string shown = "&lt;" + std::string(156, 'a');
  EXPECT_EQ(valueHTML("web&1", "disk", "web&1", value),
            shown + "<span class=\"more\" data-h=\"web&amp;1\" data-t=\"disk\" data-v=\"" + shown +
                kEllipsis + "\" title=\"Show full value\">" + kEllipsis + "</span>");
  // A reporter different from the host adds data-r, escaped like the rest; equal to the host, as
  // above, it is left out.
  EXPECT_EQ(valueHTML("web1", "disk", "mon\"1", value),
            shown +
                "<span class=\"more\" data-h=\"web1\" data-t=\"disk\" data-r=\"mon&#34;1\" "
                "data-v=\"" +
                shown + kEllipsis + "\" title=\"Show full value\">" + kEllipsis + "</span>");
}

TEST(ValueHTMLTest, RTTIsShownWithoutControl) {
  // Peer names containing '<' check that the shortened RTT text is still only escaped, with no
  // span.
  std::string value = rttValue(40, "<p>");
  EXPECT_EQ(valueHTML("web1", "RTT", "", value), htmlEscape(summarizeValue("RTT", value)));
  EXPECT_EQ(valueHTML("web1", "RTT", "", value).find("<span"), std::string::npos);
}

}  // namespace
}  // namespace hivrel
