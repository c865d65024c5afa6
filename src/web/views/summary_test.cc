/*
 * Checks the fleet summary: sortSummaryRows and summaryColWidths on hand-built rows, then
 * summaryView and tilesView served through a ViewFixture that puts reports, acknowledges tests and
 * marks the cache changed. Helpers rebuild the expected tile markup and pull host names out of row
 * lists or JSON bodies. The fixture cases cover stale counting, the cached unsorted reply, sorting
 * with paging and search, the one-slot sorted cache, and HTML escaping in the footer.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/report_line.h"
#include "web/views/view_test_fixture.h"

namespace hivrel {
namespace {

using testing::L;

// Mirrors the tile order and markup of buildHeaderFooter, so the two must change together.
std::string tiles(int ok, int warn, int crit, int ack) {
  return "<a class=\"tile ok\" data-s=\"0\"><b>" + std::to_string(ok) + "</b> OK</a>" +
         "<a class=\"tile warn\" data-s=\"1\"><b>" + std::to_string(warn) + "</b> WARN</a>" +
         "<a class=\"tile crit\" data-s=\"2\"><b>" + std::to_string(crit) + "</b> CRIT</a>" +
         "<a class=\"tile ack\" data-s=\"ack\"><b>" + std::to_string(ack) + "</b> ACK</a>";
}

std::vector<std::string> hosts(const std::vector<SummaryRow>& rows) {
  std::vector<std::string> out;
  for (const SummaryRow& r : rows) out.push_back(r.Host);
  return out;
}

std::vector<std::string> hosts(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  std::vector<std::string> out;
  // A parse failure returns a marker name, so the host comparison fails with a readable
  // difference.
  if (doc.HasParseError() || !doc.IsArray()) return {"<not a JSON array>"};
  for (const auto& r : doc.GetArray()) out.push_back(r["host"].GetString());
  return out;
}

TEST(SortSummaryRowsTest, Orders) {
  std::vector<SummaryRow> rows = {
      {"web10", 5, "", 0, 0, 1, 0, "b"},
      {"web9", 7, "", 0, 0, 3, 0, "a"},
      {"db1", 7, "", 0, 0, 1, 0, "b"},
      {"Web2", 1, "", 0, 0, 0, 0, "c"},
  };
  struct Case {
    std::string sort;
    int64_t dir;
    std::vector<std::string> want;
  } cases[] = {
      {"crits", -1, {"web9", "db1", "web10", "Web2"}},  // ties in natural host order
      {"crits", 0, {"Web2", "db1", "web10", "web9"}},   // 0 counts as ascending
      {"crits", 1, {"Web2", "db1", "web10", "web9"}},
      {"ver", -5, {"db1", "web9", "web10", "Web2"}},
      {"last", 1, {"web9", "db1", "web10", "Web2"}},
      {"last", -1, {"Web2", "db1", "web10", "web9"}},
      {"", 1, {"Web2", "db1", "web9", "web10"}},  // case-sensitive natural order
      {"host", -1, {"web10", "web9", "db1", "Web2"}},
      {"nonsense", 0, {"Web2", "db1", "web9", "web10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort + " " + std::to_string(c.dir));
    std::vector<SummaryRow> sorted = rows;
    sortSummaryRows(sorted, c.sort, c.dir);
    EXPECT_EQ(hosts(sorted), c.want);
  }
}

TEST(SummaryColWidthsTest, LongestTextOrTheColumnTitle) {
  // With no rows, each width is its column title's length.
  EXPECT_EQ(summaryColWidths({}), (std::vector<size_t>{4, 7, 2, 4, 4, 9}));
  std::vector<SummaryRow> rows = {
      {"a-long-host", 1, "20260101.1", 100, 12345, 7, 0, "2027-01-15 07:50:00 (10m ago)"},
      {"b", 1, "", 1, 0, 123456, 2, "never reported"},
  };
  // Oks 100 gives 3, warns 12345 gives 5, crits 123456 gives 6, and the 29-character Last text
  // sets the last width.
  EXPECT_EQ(summaryColWidths(rows), (std::vector<size_t>{11, 10, 3, 5, 6, 29}));
}

class SummaryTest : public ::testing::Test, public testing::ViewFixture {
 protected:
  int64_t now() { return s.now(); }
};

TEST_F(SummaryTest, RowsCountLateAndStaleSubjectsOnceMore) {
  put("fresh", now(), {L("fresh", 2, "disk"), L("fresh", 0, "Hivrel.Version", "20260101")});
  // This subject is 420 seconds old and is expected at stale level 1; the 660-second one at level
  // 2.
  put("late", now() - 420, {L("late", 1, "disk"), L("late", 0, "cpu")});
  put("stale", now() - 660, {L("stale", 2, "disk")});
  Reply res = serve(view_summary, {{"sort", "host"}});
  rapidjson::Document doc;
  doc.Parse(res.body.c_str());
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), 3u);
  // The first object is compared as text, which pins the key order and the Hivrel.Version value.
  EXPECT_EQ(res.body.substr(0, res.body.find('}') + 1),
            R"([{"host":"fresh","ver":)" + std::to_string(now()) +
                R"(,"version":"20260101","oks":1,"warns":0,"crits":1,"stale":0,"last":")" +
                StaleStatus(now(), now()).second + R"("})");
  EXPECT_EQ(doc[1]["warns"].GetInt(), 2);  // late
  EXPECT_EQ(doc[1]["crits"].GetInt(), 0);
  EXPECT_EQ(doc[1]["stale"].GetInt(), 1);
  EXPECT_STREQ(doc[1]["version"].GetString(), "");
  EXPECT_EQ(doc[2]["crits"].GetInt(), 2);  // stale
  EXPECT_EQ(doc[2]["warns"].GetInt(), 0);

  Reply reply = serve(view_tiles, {});
  rapidjson::Document t;
  t.Parse(reply.body.c_str());
  // The expected totals count the late subject's staleness as a warning and the stale one's as
  // critical, as in the rows.
  EXPECT_EQ(t["tiles"].GetString(), tiles(2, 2, 3, 0));
  EXPECT_STREQ(t["nhosts"].GetString(), "3");
}

TEST_F(SummaryTest, WithoutParametersAllRowsAndNoColumnHeaders) {
  for (std::string h : {"web2", "web1", "db1"}) put(h, now(), {L(h, 0, "cpu")});
  // Count 0 with no sort or search still takes the fast path: all rows, unsorted, no headers. The
  // hosts are therefore sorted before comparing.
  Reply res = serve(view_summary, {{"start", "3"}, {"count", "0"}});
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  std::vector<std::string> got = hosts(res.body);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"db1", "web1", "web2"}));
  for (const char* h : {"X-Col-Host", "X-Col-Ver", "X-Col-Oks", "X-Col-Warns", "X-Col-Crits",
                        "X-Col-Last", "X-Total-Lines"}) {
    EXPECT_EQ(res.header(h), "") << h;
  }
}

TEST_F(SummaryTest, UnsortedListIsEncodedOncePerGeneration) {
  put("web1", now(), {L("web1", 0, "cpu")});
  std::string first = serve(view_summary, {}).body;
  put("web2", now(), {L("web2", 0, "cpu")});
  // put alone keeps the generation, so the earlier encoded body is served again until changed().
  EXPECT_EQ(serve(view_summary, {}).body, first);  // the cache has not been rebuilt
  changed();
  EXPECT_EQ(hosts(serve(view_summary, {}).body).size(), 2u);
}

TEST_F(SummaryTest, SortedPagedAndFiltered) {
  put("web10", now(), {L("web10", 2, "a"), L("web10", 2, "b")});
  put("web9", now(), {L("web9", 2, "a"), L("web9", 2, "b")});
  put("db1", now(), {L("db1", 2, "a"), L("db1", 2, "b"), L("db1", 2, "c")});
  put("WEB-A", now(), {L("WEB-A", 0, "a")});
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string total;
    std::vector<std::string> want;
  } cases[] = {
      {{{"sort", "crits"}, {"dir", "-1"}, {"start", "0"}, {"count", "100"}},
       "4",
       {"db1", "web9", "web10", "WEB-A"}},
      {{{"sort", "crits"}, {"dir", "x"}, {"start", "1"}, {"count", "2"}}, "4", {"web9", "web10"}},
      {{{"q", "WEB"}}, "3", {"WEB-A", "web9", "web10"}},
      {{{"q", "web"}, {"sort", "crits"}, {"dir", "-1"}}, "3", {"web9", "web10", "WEB-A"}},
      {{{"sort", "crits"}, {"start", "4"}, {"count", "10"}}, "4", {}},
  };
  for (const Case& c : cases) {
    Reply res = serve(view_summary, c.query);
    SCOPED_TRACE(res.body);
    EXPECT_EQ(res.header("X-Total-Lines"), c.total);
    EXPECT_EQ(hosts(res.body), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(res.body, "[]");
    }
  }
  // Only web10 matches. Host width is 5, and version and crits fall back to their title lengths.
  Reply res = serve(view_summary, {{"q", "web1"}});
  EXPECT_EQ(res.header("X-Col-Host"), "5");
  EXPECT_EQ(res.header("X-Col-Ver"), "7");
  EXPECT_EQ(res.header("X-Col-Crits"), "4");
  EXPECT_EQ(res.header("X-Col-Last"), std::to_string(StaleStatus(now(), now()).second.size()));
}

TEST_F(SummaryTest, SortedListIsKeptForOneKeyAndGeneration) {
  put("web1", now(), {L("web1", 0, "cpu")});
  cache.refreshIfStale();
  auto a = sortedSummaryRows(*cache.snapshot(), summary, "crits", -1);
  EXPECT_EQ(sortedSummaryRows(*cache.snapshot(), summary, "crits", -1), a);
  auto b = sortedSummaryRows(*cache.snapshot(), summary, "crits", 1);
  EXPECT_NE(b, a);
  // After the dir 1 list took the single slot, asking for -1 again builds a new vector with a
  // different pointer.
  EXPECT_NE(sortedSummaryRows(*cache.snapshot(), summary, "crits", -1),
            a);  // the slot holds one key
}

TEST_F(SummaryTest, EmptyStoreTilesAndEscapedFooter) {
  // An ID full of HTML specials; the expected footer shows quotes escaped as &#34;.
  s.settings.SetMyID("node<1>&\"x\"");
  Reply res = serve(view_tiles, {});
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  rapidjson::Document t;
  t.Parse(res.body.c_str());
  EXPECT_EQ(t["tiles"].GetString(), tiles(0, 0, 0, 0));
  EXPECT_STREQ(t["nhosts"].GetString(), "0");
  EXPECT_STREQ(t["foot"].GetString(),
               "<span>server <b>node&lt;1&gt;&amp;&#34;x&#34;</b></span>"
               "<span>build <b>1</b></span><span><b>0</b> online</span>");
}

TEST_F(SummaryTest, FooterCountsFreshSubjectsAndAckTileAcknowledgedTests) {
  put("web1", now(), {L("web1", 2, "disk"), L("web1", 1, "mem")});
  // web2 is 700 seconds old: its staleness makes the CRIT tile 1, and it is not counted online.
  put("web2", now() - 700, {L("web2", 0, "cpu")});
  ack("web1", "disk", "known");
  Reply res = serve(view_tiles, {});
  rapidjson::Document doc;
  doc.Parse(res.body.c_str());
  // OK: cpu and the acknowledged disk; WARN: mem; CRIT: web2, which is stale.
  EXPECT_EQ(doc["tiles"].GetString(), tiles(2, 1, 1, 1));
  EXPECT_TRUE(std::string(doc["foot"].GetString()).ends_with("<span><b>1</b> online</span>"));
  EXPECT_STREQ(doc["nhosts"].GetString(), "2");
}

}  // namespace
}  // namespace hivrel
