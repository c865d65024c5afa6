// The dashboard page: its fragments rendered from fleet totals, the template filled in, the
// five-second refresh on the fixture's fake clock, the lists of a snapshot, the policy's
// digests against the served page, and the logo.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/http/dashboard.h"
#include "web/http/web_service.h"
#include "web/status/cache_test_fixture.h"
#include "web/views/page.h"

namespace hivrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every match of the first group of `pattern` in `text`, in order.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  // Walks the non-overlapping matches from left to right. The pattern needs a group, because
  // (*it)[1] reads the first one.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// dash is built on the fixture's deps, so whatever put and ack store is what its cache reads.
class PageTest : public ::testing::Test, public testing::CacheFixture {
 protected:
  std::string page() { return rootHandler(dash).body; }

  Dashboard dash{deps};
};

TEST_F(PageTest, AnEmptyStoreServesZeroTilesNoHostsAndOnlyTheLastReportedChip) {
  Reply res = rootHandler(dash);
  // The tiles come from the same builder with empty totals, so only the zero OK count is checked
  // literally.
  headerFooter hf = buildHeaderFooter(s.settings, {});
  EXPECT_THAT(hf.tiles, HasSubstr("<b>0</b> OK"));
  // The fields are, in order: tiles, host count, host pane, test pane, crumb, status box, footer.
  // An empty store still lists the LastReported chip and no critical lines.
  PageParts want{hf.tiles,
                 "0",
                 "",
                 "<div class=\"tests\"><a class=\"chip\" data-test=\"LastReported\" "
                 "href=\"/api/test?test=LastReported\">LastReported</a></div>",
                 "Critical summary",
                 "",
                 hf.foot};
  EXPECT_EQ(res.body, fillPage(embeddedPage(), want));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html");
  EXPECT_EQ(res.header("Content-Security-Policy"), cspHeader());
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
}

TEST_F(PageTest, FillsEachPlaceholderOnceWithoutSearchingTheFragments) {
  // The second text lands after the filled template, as the end of the expected string shows.
  PageTexts texts{
      "<a><!--tiles-->|<!--nhosts-->|<!--hostpane-->|<!--testpane-->|<!--crumb-->|"
      "<!--statusbox-->|<!--footer--><!-- other --><!--",
      "<script>x</script>"};
  // The host-count part itself holds "<!--footer-->", and the expected text keeps it. Placeholders
  // are replaced only in the template, each once, and unknown or unclosed comments stay as
  // written.
  PageParts parts{"T", "<!--footer-->", "H", "S", "C", "B", "F"};
  EXPECT_EQ(fillPage(texts, parts),
            "<a>T|<!--footer-->|H|S|C|B|F<!-- other --><!--<script>x</script>");
}

TEST(QueryEscape, KeepsOnlyUnreservedBytesAndWritesSpaceAsPlus) {
  EXPECT_EQ(queryEscape("web-01_a.b~Z9"), "web-01_a.b~Z9");
  // Space becomes "+". Every other reserved byte becomes %XX with upper-case hex, "%" and "+"
  // included.
  EXPECT_EQ(queryEscape("db 1&x=/?#%+"), "db+1%26x%3D%2F%3F%23%25%2B");
  // Escaping works byte by byte: the two bytes of a UTF-8 é become two escapes, and the 0x01 and
  // 0xFF bytes are escaped the same way.
  EXPECT_EQ(queryEscape("\xc3\xa9\x01\xff"), "%C3%A9%01%FF");
}

TEST_F(PageTest, HostPaneFoldsRangesAndEscapesEachNameForItsPlace) {
  PageLists a;
  // web01 to web03 share a prefix and have consecutive numbers, so they fold into one segment,
  // "web[01-03] (3)", with one remove button for all three. The other two names stay on single
  // lines.
  a.subjects = {"web01", "web02", "web03", "db 1&x", "o'k<"};
  PageParts parts = renderPageParts(s.settings, {}, a);
  // Each place has its own escaping. "'" is &#39; in text and attributes but %27 in the link, and
  // "&" is &amp; or %26. The quotes of the JSON list inside the single-quoted attribute become
  // &#34;.
  EXPECT_EQ(parts.hostpane,
            "<div class=\"hostline\"><span class=\"seg\" data-nodes='[&#34;web01&#34;,&#34;web02"
            "&#34;,&#34;web03&#34;]'>web[01-03] (3)</span><span class=\"rm\" data-act=\"rmhosts\" "
            "data-h=\"[&#34;web01&#34;,&#34;web02&#34;,&#34;web03&#34;]\" title=\"Remove all 3 "
            "host(s) in this list from the dashboard\">\u2715</span></div>"
            "<div class=\"hostline\"><a data-host=\"o&#39;k&lt;\" href=\"/api/host?host=o%27k%3C\">"
            "o&#39;k&lt;</a><span class=\"rm\" data-act=\"rm\" data-h=\"o&#39;k&lt;\" "
            "title=\"Remove o&#39;k&lt; from the dashboard\">\u2715</span></div>"
            "<div class=\"hostline\"><a data-host=\"db 1&amp;x\" href=\"/api/host?host=db+1%26x\">"
            "db 1&amp;x</a><span class=\"rm\" data-act=\"rm\" data-h=\"db 1&amp;x\" "
            "title=\"Remove db 1&amp;x from the dashboard\">\u2715</span></div>");
}

TEST_F(PageTest, DaemonMetricsAppearOnlyBehindTheFoldChip) {
  PageLists a;
  // The two Hivrel. names sit hidden behind one fold chip that counts them. The other chips sort
  // without regard to case, with CPU before cpu on the tie.
  a.tests = {"LastReported", "Hivrel.mem", "cpu", "Hivrel.gc", "CPU", "a&b c"};
  EXPECT_EQ(
      renderPageParts(s.settings, {}, a).testpane,
      "<div class=\"tests\">"
      "<a class=\"chip\" data-test=\"a&amp;b c\" href=\"/api/test?test=a%26b+c\">a&amp;b c</a>"
      "<a class=\"chip\" data-test=\"CPU\" href=\"/api/test?test=CPU\">CPU</a>"
      "<a class=\"chip\" data-test=\"cpu\" href=\"/api/test?test=cpu\">cpu</a>"
      "<a class=\"chip\" data-test=\"LastReported\" href=\"/api/test?test=LastReported\">"
      "LastReported</a>"
      "<span class=\"chip foldchip\" data-fold=\"Hivrel.\" tabindex=\"0\" role=\"button\" "
      "title=\"Show daemon metrics\">Hivrel.* (2)</span>"
      "<a class=\"chip\" data-test=\"Hivrel.gc\" data-fold-member=\"Hivrel.\" "
      "style=\"display:none\" href=\"/api/test?test=Hivrel.gc\">Hivrel.gc</a>"
      "<a class=\"chip\" data-test=\"Hivrel.mem\" data-fold-member=\"Hivrel.\" "
      "style=\"display:none\" href=\"/api/test?test=Hivrel.mem\">Hivrel.mem</a></div>");
}

TEST_F(PageTest, CriticalLinesSortByHostThenTestThenValueWithTheirReporter) {
  PageLists a;
  // The expected value order is Web3's 1, then web2's CPU 9, cpu 1, disk a and disk z, then
  // web10's b. Web3 comes before web2 because upper case sorts first, and web2 comes before web10
  // because the number 2 is smaller than 10.
  a.crits_lines = {{"web10", "disk", "b", "web10"}, {"web2", "disk", "z", ""},
                   {"web2", "CPU", "9", "web2"},    {"Web3", "disk", "1", "web3"},
                   {"web2", "disk", "a", "probe"},  {"web2", "cpu", "1", "web2"}};
  std::string box = renderPageParts(s.settings, {}, a).statusbox;
  EXPECT_TRUE(box.starts_with(
      "<div class=\"stathdr\"><span class=\"sh-h\">Host</span><span class=\"sh-t\">Test</span>"
      "<span class=\"sh-v\">Value</span></div><div class=\"sbline crit\">"))
      << box;
  EXPECT_THAT(captures(box, "<span class=\"v\">([^<]*)</span>"),
              ElementsAre("1", "9", "1", "a", "z", "b"));
  // Web3's reporter web3 counts as another host, because the names are compared exactly, case
  // included. The empty reporter of web2's z line shows no via.
  EXPECT_THAT(captures(box, "<a data-host=\"([^\"]*)\""),
              ElementsAre("Web3", "web2", "web2", "web2", "web2", "web10"));
  // Only the line whose reporter is another host names it.
  EXPECT_THAT(captures(box, "<span class=\"r\">via ([^<]*)</span>"), ElementsAre("web3", "probe"));
  EXPECT_THAT(box, HasSubstr("<div class=\"sbline crit\"><span class=\"h\"><a data-host=\"web2\" "
                             "href=\"/api/host?host=web2\">web2</a></span><span class=\"t\"><a "
                             "data-test=\"disk\" href=\"/api/test?test=disk\">disk</a></span>"
                             "<span class=\"v\">a</span><span class=\"r\">via probe</span></div>"));
}

TEST_F(PageTest, CriticalLinesAreCutToTheFirstTwentyThousand) {
  PageLists a;
  // 20,001 lines are added in reverse, h20000 down to h0. Only h0 to h19999 remain, so the cut
  // comes after sorting and drops h20000, which is last by number.
  for (int i = 20'000; i >= 0; --i)
    a.crits_lines.push_back({"h" + std::to_string(i), "t", "v", ""});
  std::string box = renderPageParts(s.settings, {}, a).statusbox;
  std::vector<std::string> hosts = captures(box, "<a data-host=\"([^\"]*)\"");
  ASSERT_EQ(hosts.size(), 20'000u);
  EXPECT_EQ(hosts.front(), "h0");
  EXPECT_EQ(hosts.back(), "h19999");
}

TEST_F(PageTest, APageIsServedFromTheCacheForFiveSeconds) {
  put("web01", s.now(), {{"web01", "disk", 2, "91%"}});
  std::string first = page();
  EXPECT_THAT(first, HasSubstr("data-host=\"web01\""));
  put("web02", s.now(), {{"web02", "load", 2, "high"}});
  // Three seconds into the five-second window, the cached page comes back unchanged, still without
  // web02. Two more seconds reach the mark, and the next page is rebuilt.
  advance(3);
  EXPECT_EQ(page(), first);
  advance(2);
  std::string later = page();
  EXPECT_THAT(later, HasSubstr("<a data-host=\"web02\" href=\"/api/host?host=web02\">"));
  EXPECT_THAT(later, HasSubstr("<a data-test=\"load\" href=\"/api/test?test=load\">load</a>"));
}

TEST_F(PageTest, WhileOneRequestRebuildsOthersKeepTheOldPage) {
  put("web01", s.now(), {{"web01", "disk", 2, "91%"}});
  std::string first = page();
  put("web02", s.now(), {{"web02", "load", 2, "high"}});
  advance(6);
  {
    // Another request is rebuilding: the old page is served at once, without waiting.
    MutexLock rebuilding(dash.cache.refreshMutex());
    EXPECT_EQ(page(), first);
  }
  EXPECT_THAT(page(), HasSubstr("data-host=\"web02\""));
}

TEST_F(PageTest, AnOperationMakesTheNextRequestRebuildThePage) {
  put("web01", s.now(), {{"web01", "disk", 2, "91%"}});
  EXPECT_THAT(page(), Not(HasSubstr("data-host=\"web02\"")));
  put("web02", s.now(), {{"web02", "load", 2, "high"}});
  dash.cache.invalidateSnapshot();
  EXPECT_THAT(page(), HasSubstr("data-host=\"web02\""));
}

TEST_F(PageTest, ThePolicyNamesExactlyTheServedPagesTwoScriptBlocks) {
  // The script tags in the test name and value must come out escaped. That way the served page
  // holds only its own two script blocks, whose digests, in order, are the two the policy lists.
  put("web01", s.now(), {{"web01", "<script>x</script>", 2, "<script>y</script>"}});
  std::string served = page();
  std::vector<std::string> listed = captures(cspHeader(), "'sha256-([^']*)'");
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(hashBlocks(served, "script"), listed);
}

// Fleet totals and lists come from the snapshot: every subject, every test with "LastReported",
// and the critical lines with one for each stale own report.
TEST_F(PageTest, ListsAndTotalsOfTheSnapshot) {
  int64_t now = s.now();
  put("db1", now, {{"db1", "disk", 2, "full"}, {"printer1", "toner", 0, "ok"}});
  // db1 reports for itself and for printer1. db2's report is 400 older and holds a status-2 disk
  // and a status-1 cpu.
  put("db2", now - 400, {{"db2", "disk", 2, "full"}, {"db2", "cpu", 1, "90%"}});
  ack("db2", "disk", "known");
  dash.cache.refreshStats();
  SnapshotPtr snapshot = dash.cache.snapshot();
  PageLists l = pageLists(*snapshot);
  EXPECT_EQ(l.subjects, (std::set<std::string>{"db1", "db2", "printer1"}));
  EXPECT_EQ(l.tests, (std::set<std::string>{"cpu", "disk", "LastReported", "toner"}));
  std::sort(l.crits_lines.begin(), l.crits_lines.end(),
            [](const critLine& a, const critLine& b) { return a.host < b.host; });
  // printer1 has a status from db1 but no report of its own, so it gets a LastReported line,
  // "never reported", with no reporter. db2's acknowledged disk is absent.
  EXPECT_EQ(l.crits_lines,
            (std::vector<critLine>{{"db1", "disk", "full", "db1"},
                                   {"printer1", "LastReported", "never reported", ""}}));
  EXPECT_THAT(rootHandler(dash).body,
              HasSubstr(buildHeaderFooter(s.settings, snapshot->totals).tiles));
}

// The logo is a baseline JPEG of 400 x 218 pixels, cached by browsers for a day.
TEST_F(PageTest, TheLogoIsABaselineJpegCachedForADay) {
  Reply res = logoView();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, embeddedLogo());
  EXPECT_EQ(res.header("Content-Type"), "image/jpeg");
  // 86400 seconds is one day.
  EXPECT_EQ(res.header("Cache-Control"), "public, max-age=86400, immutable");
  const std::string& jpeg = res.body;
  ASSERT_TRUE(jpeg.starts_with("\xff\xd8"));
  EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);  // no progressive frame
  size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // Reads a big-endian 16-bit number, which is how JPEG stores them.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned char>(jpeg[at]) << 8 | static_cast<unsigned char>(jpeg[at + 1]);
  };
  // In a start-of-frame segment, the marker and length take four bytes and the precision one, so
  // the height sits at offset 5 and the width at 7.
  EXPECT_EQ(u16(sof + 5), 218);
  EXPECT_EQ(u16(sof + 7), 400);
}

}  // namespace
}  // namespace hivrel
