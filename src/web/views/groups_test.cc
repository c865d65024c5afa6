/*
 * Checks that groupRows folds identical rows into host ranges, sets its reporter fields, caps ack
 * comments and group count, and orders groups; then that writeGrouped writes headers and JSON with
 * empty fields left out, and that writeRow places commas, replaces invalid UTF-8 and skips a row
 * that has no JSON form.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "web/views/views.h"

namespace hivrel {
namespace {

// A critical disk row at 91%; the reporter defaults to the host, so the line is the host's own.
testRow crit(std::string host, std::string reporter = "", std::string ack = "") {
  if (reporter.empty()) reporter = host;
  return {host, "disk", "91%", 2, reporter, ack};
}

TEST(GroupRowsTest, FortyHostsFoldIntoOneSegment) {
  std::vector<testRow> rows;
  std::vector<std::string> names;
  // Pushed in reverse, so the single segment shows that hosts are sorted naturally before
  // compression.
  for (int i = 40; i >= 1; --i) rows.push_back(crit("web" + std::to_string(i)));
  for (int i = 1; i <= 40; ++i) names.push_back("web" + std::to_string(i));
  auto groups = groupRows(rows);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  const statusGroup& g = (*groups)[0];
  EXPECT_EQ(g.count, 40);
  EXPECT_EQ(g.status, 2);
  EXPECT_EQ(g.test, "disk");
  EXPECT_EQ(g.value, "91%");
  EXPECT_EQ(g.segs, (std::vector<hostlist::Segment>{{"web[1-40]", names}}));
  EXPECT_TRUE(g.rep.empty());  // forty reporters, each about itself
  EXPECT_TRUE(g.reps.empty());
}

// rep is set when exactly one reporter appears; reps lists every reporter in natural order when
// several appear and some line is foreign, so mon9 precedes mon10; otherwise both stay empty.
TEST(GroupRowsTest, ReporterRules) {
  struct Case {
    const char* name;
    std::vector<testRow> rows;
    std::string rep;
    std::vector<std::string> reps;
  } cases[] = {
      {"one foreign reporter", {crit("sw1", "mon"), crit("sw2", "mon")}, "mon", {}},
      {"one host about itself", {crit("web1"), crit("web1")}, "web1", {}},
      {"each host about itself", {crit("web1"), crit("web2")}, "", {}},
      {"several with a foreign one",
       {crit("web1"), crit("sw1", "mon10"), crit("sw2", "mon9")},
       "",
       {"mon9", "mon10", "web1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = groupRows(c.rows);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].rep, c.rep);
    EXPECT_EQ((*groups)[0].reps, c.reps);
  }
}

TEST(GroupRowsTest, RepeatedHostCountsTwiceButIsListedOnce) {
  // The same host from two reporters: count counts rows, the segment lists the host once, and a
  // single-host segment carries no member list.
  auto groups = groupRows({crit("web1", "a"), crit("web1", "b")});
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0].count, 2);
  EXPECT_EQ((*groups)[0].segs, (std::vector<hostlist::Segment>{{"web1", {}}}));
}

// Six distinct comments plus two repeats: ack counts all eight acked rows, the first five comments
// are listed, and only the first c6 falls into ackmore.
TEST(GroupRowsTest, FiveCommentsListedAndTheRestCounted) {
  std::vector<testRow> rows;
  for (int i = 1; i <= 6; ++i)
    rows.push_back(crit("web" + std::to_string(i), "", "c" + std::to_string(i)));
  rows.push_back(crit("web7", "", "c6"));  // a repeated comment is not counted again
  rows.push_back(crit("web8", "", "c2"));
  rows.push_back(crit("web9"));  // not acknowledged
  auto groups = groupRows(rows);
  ASSERT_TRUE(groups);
  const statusGroup& g = (*groups)[0];
  EXPECT_EQ(g.count, 9);
  EXPECT_EQ(g.ack, 8);
  EXPECT_EQ(g.acks, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(g.ackmore, 1);
}

TEST(GroupRowsTest, CommentsBeyondTheTrackedSetCountEveryTime) {
  std::vector<testRow> rows;
  for (int i = 1; i <= 1030; ++i)
    rows.push_back(crit("h" + std::to_string(i), "", "c" + std::to_string(i)));
  rows.push_back(crit("x1", "", "c1030"));  // untracked: counted again
  rows.push_back(crit("x2", "", "c1024"));  // tracked: not counted again
  auto groups = groupRows(rows);
  ASSERT_TRUE(groups);
  const statusGroup& g = (*groups)[0];
  // Every acked row counts toward ack: 1030 rows plus the two extra ones.
  EXPECT_EQ(g.ack, 1032);
  EXPECT_EQ(g.acks.size(), 5u);
  // Tracked comments 6..1024, then c1025..c1030 and the repeat of c1030.
  EXPECT_EQ(g.ackmore, (1024 - 5) + 6 + 1);
}

// 1000 distinct values fill the group cap exactly; the 1001st distinct key makes grouping refused.
TEST(GroupRowsTest, MoreThan1000GroupsIsRefused) {
  std::vector<testRow> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({"web1", "disk", std::to_string(i), 2, "web1", ""});
  auto groups = groupRows(rows);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 1000u);
  rows.push_back({"web1", "disk", "one more", 2, "web1", ""});
  EXPECT_FALSE(groupRows(rows));
}

// Disk9 sorts before disk10 since tests compare naturally with case folded; within Disk9 status 1
// comes first, then values naturally, v9 before v10.
TEST(GroupRowsTest, OrderedByTestFoldedThenStatusThenValue) {
  std::vector<testRow> rows = {
      {"h", "load", "1", 1, "h", ""},    {"h", "disk10", "x", 2, "h", ""},
      {"h", "Disk9", "v10", 2, "h", ""}, {"h", "Disk9", "v9", 2, "h", ""},
      {"h", "Disk9", "v99", 1, "h", ""},
  };
  auto groups = groupRows(rows);
  ASSERT_TRUE(groups);
  std::vector<std::pair<std::string, std::string>> order;
  for (const statusGroup& g : *groups) order.emplace_back(g.test, g.value);
  EXPECT_EQ(
      order,
      (std::vector<std::pair<std::string, std::string>>{
          {"Disk9", "v99"}, {"Disk9", "v9"}, {"Disk9", "v10"}, {"disk10", "x"}, {"load", "1"}}));
}

// X-Col-Host matches the length of the segment text web[1-2] and X-Col-Test that of LastReported;
// zero counts, empty lists and empty member lists are left out of the JSON.
TEST(WriteGroupedTest, HeadersAndMembersInOrderWithOmissions) {
  statusGroup full{2,
                   "disk",
                   "91%",
                   3,
                   2,
                   {"c1"},
                   1,
                   "",
                   {"mon", "web1"},
                   {{"web[1-2]", {"web1", "web2"}}, {"db", {}}}};
  statusGroup bare{1, "LastReported", "x", 1, 0, {}, 0, "web10", {}, {{"web10", {}}}};
  Reply res = writeGrouped({full, bare});
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("X-Total-Lines"), "2");
  EXPECT_EQ(res.header("X-Col-Host"), "8");
  EXPECT_EQ(res.header("X-Col-Test"), "12");
  EXPECT_EQ(res.body,
            R"({"grouped":true,"total":2,"groups":[)"
            R"({"status":2,"test":"disk","value":"91%","count":3,"ack":2,"acks":["c1"],)"
            R"("ackmore":1,"reps":["mon","web1"],"segs":[{"d":"web[1-2]","hosts":["web1","web2"]},)"
            R"({"d":"db"}]},)"
            R"({"status":1,"test":"LastReported","value":"x","count":1,"rep":"web10",)"
            R"("segs":[{"d":"web10"}]}]})");

  // An empty list gives zero widths and the same body as the empty ack reply.
  Reply none = writeGrouped({});
  EXPECT_EQ(none.header("X-Col-Host"), "0");
  EXPECT_EQ(none.body, R"({"grouped":true,"total":0,"groups":[]})");
}

TEST(WriteRowTest, CommaBetweenRowsAndRTTPairs) {
  std::string out;
  bool first = true;
  // Empty reporter and ack are omitted, and first turns false so the next row gets a leading
  // comma.
  writeRow(out, first, {"web1", "LastReported", "just now", 0, "", "", {}});
  EXPECT_FALSE(first);
  // The 0xff byte in the ack is not valid UTF-8 and comes out as U+FFFD; an RTT ms of 0 is written
  // as 0.0.
  writeRow(out, first,
           {"web1",
            "RTT",
            "96 db:96",
            1,
            "web1",
            "slow \xff",
            {{"db", "96", 10.5, 1}, {"x", "FE", 0, 2}}});
  EXPECT_EQ(out, R"({"host":"web1","test":"LastReported","value":"just now","status":0},)"
                 R"({"host":"web1","test":"RTT","value":"96 db:96","status":1,"rep":"web1",)"
                 "\"ack\":\"slow \xEF\xBF\xBD\","
                 R"("rtt":[{"to":"db","code":"96","ms":10.5,"status":1},)"
                 R"({"to":"x","code":"FE","ms":0.0,"status":2}]})");
}

TEST(WriteRowTest, RowWithoutJSONFormIsSkipped) {
  std::string out = "[";
  bool first = true;
  testing::LogCapture log;
  // An infinite ms has no JSON form: the row is logged and skipped, leaving both the output and
  // first untouched so the next row gets no stray comma.
  writeRow(out, first, {"web1", "RTT", "v", 0, "", "", {{"db", "96", 1.0 / 0.0, 0}}});
  EXPECT_EQ(log.Finish(), "writeRow marshal:  a value has no JSON form\n");
  EXPECT_EQ(out, "[");
  EXPECT_TRUE(first);
}

}  // namespace
}  // namespace hivrel
