/*
 * Exercises the list endpoints through the view fixture. Each test puts reports for subjects, may
 * add acknowledgements, serves a view with a query, and compares status, headers and body. The
 * status view cases cover parameter parsing, late and stale subjects, acknowledged lines,
 * grouping, the q filter and paging. The test view cases cover shortened values, per-page columns
 * and group order. The host view cases cover streamed rows with graded RTT pairs, and the value
 * endpoint's choice among several lines for one test.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/report_line.h"
#include "web/views/view_test_fixture.h"

namespace hivrel {
namespace {

using testing::L;

class ViewsTest : public ::testing::Test, public testing::ViewFixture {
 protected:
  // Report times in these tests are taken relative to the snapshot's own clock, so ages such as
  // 360 or 600 seconds are exact.
  int64_t now() { return s.now(); }
  // The text a LastReported line carries for a report of this time, as StaleStatus words it.
  std::string lastSeen(int64_t version) { return StaleStatus(version, now()).second; }
};

TEST_F(ViewsTest, StatusParameterInAnyCaseElseRefused) {
  put("web1", now(), {L("web1", 2, "disk", "91%")});
  // The parameter is lowered before matching, so any letter case is accepted, while a prefix such
  // as "crit" and an empty value are refused.
  struct Case {
    const char* status;
    int code;
    std::string body;
  } cases[] = {
      {"critical", 200, "web1  disk  91%"}, {"Critical", 200, "web1  disk  91%"},
      {"CRITICAL", 200, "web1  disk  91%"}, {"crit", 400, "invalid status\n"},
      {"", 400, "invalid status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply res = serve(view_status, {{"status", c.status}});
    EXPECT_EQ(res.status, c.code);
    EXPECT_EQ(res.body, c.body);
  }
  // With no status parameter the value reads as empty and is refused the same way, as plain text.
  Reply missing = serve(view_status, {});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  // The first value counts.
  EXPECT_EQ(serve(view_status, {{"status", "ok"}, {"status", "critical"}}).body, "");
}

// Ages of 360 and 600 seconds put "late" under warning and "stale" under critical, each as a
// LastReported line; "fresh" appears in neither list.
TEST_F(ViewsTest, LateSubjectIsWarningAndStaleOneCritical) {
  put("late", now() - 360, {L("late", 0, "cpu", "1%")});
  put("stale", now() - 600, {L("stale", 0, "cpu", "1%")});
  put("fresh", now(), {L("fresh", 0, "cpu", "1%")});
  EXPECT_EQ(serve(view_status, {{"status", "critical"}}).body,
            "stale  LastReported  " + lastSeen(now() - 600));
  EXPECT_EQ(serve(view_status, {{"status", "warning"}}).body,
            "late  LastReported  " + lastSeen(now() - 360));
  // Paged rows are JSON, with status 0 whatever status was asked for.
  Reply res = serve(view_status, {{"status", "warning"}, {"start", "0"}, {"count", "10"}});
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"([{"host":"late","test":"LastReported","value":")" + lastSeen(now() - 360) +
                          R"(","status":0,"rep":"late"}])");
}

// The acknowledged critical disk line lists under ok, leaving critical empty with total 0, while
// the ack listing keeps its original status 2.
TEST_F(ViewsTest, AcknowledgedCriticalIsListedUnderOkAndUnderAck) {
  put("web1", now(), {L("web1", 0, "cpu", "1%"), L("web1", 2, "disk", "91%")});
  ack("web1", "disk", "known");
  Reply ok = serve(view_status, {{"status", "ok"}, {"start", "0"}, {"count", "100"}});
  EXPECT_EQ(
      ok.body,
      R"([{"host":"web1","test":"cpu","value":"1%","status":0,"rep":"web1"},)"
      R"({"host":"web1","test":"disk","value":"91%","status":0,"rep":"web1","ack":"known"}])");
  Reply crit = serve(view_status, {{"status", "critical"}});
  EXPECT_EQ(crit.body, "");
  EXPECT_EQ(crit.header("X-Total-Lines"), "0");
  // Paging and filters do not apply to the acknowledged groups.
  Reply acked =
      serve(view_status, {{"status", "Ack"}, {"q", "zzz"}, {"start", "5"}, {"count", "1"}});
  EXPECT_EQ(acked.header("X-Total-Lines"), "1");
  EXPECT_EQ(acked.body,
            R"({"grouped":true,"total":1,"groups":[{"status":2,"test":"disk","value":"91%",)"
            R"("count":1,"ack":1,"acks":["known"],"rep":"web1","segs":[{"d":"web1"}]}]})");
}

// 1001 acknowledged lines with distinct tests make 1001 groups, one over the limit.
TEST_F(ViewsTest, AckWithMoreThan1000GroupsIsTheFixedEmptyDocument) {
  std::vector<Line> lines;
  for (int i = 0; i < 1001; ++i) lines.push_back(L("web1", 1, "t" + std::to_string(i), "v"));
  put("web1", now(), lines);
  for (int i = 0; i < 1001; ++i) ack("web1", "t" + std::to_string(i), "c");
  Reply res = serve(view_status, {{"status", "ack"}});
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("X-Total-Lines"), "");
  EXPECT_EQ(res.body, R"({"grouped":true,"total":0,"groups":[]})");
}

// With group=1 the q filter and paging are ignored; hosts web1 to web40 fold into one group whose
// host list is written as the range web[1-40].
TEST_F(ViewsTest, IdenticalLinesFromFortyHostsFormOneGroup) {
  for (int i = 1; i <= 40; ++i) {
    std::string host = "web" + std::to_string(i);
    put(host, now(), {L(host, 2, "disk", "91%")});
  }
  Reply res =
      serve(view_status,
            {{"status", "critical"}, {"group", "1"}, {"q", "zzz"}, {"start", "0"}, {"count", "1"}});
  EXPECT_EQ(res.header("X-Total-Lines"), "1");
  EXPECT_EQ(res.header("X-Col-Host"), "9");
  EXPECT_EQ(res.header("X-Col-Test"), "4");
  // The width header must appear exactly once in the grouped reply.
  EXPECT_EQ(std::ranges::count(res.headers, std::string("X-Col-Host"),
                               &std::pair<std::string, std::string>::first),
            1);
  rapidjson::Document doc = testing::ParseJSON(res.body);
  const auto& g = doc["groups"][0];
  EXPECT_EQ(g["count"].GetInt(), 40);
  ASSERT_EQ(g["segs"].Size(), 1u);
  EXPECT_STREQ(g["segs"][0]["d"].GetString(), "web[1-40]");
  EXPECT_EQ(g["segs"][0]["hosts"].Size(), 40u);
  // Every line here was reported by its own subject, and the group carries neither rep nor reps.
  EXPECT_FALSE(g.HasMember("rep"));
  EXPECT_FALSE(g.HasMember("reps"));

  // Any other group value lists the lines.
  Reply list = serve(view_status, {{"status", "critical"}, {"group", "true"}});
  EXPECT_EQ(list.header("X-Total-Lines"), "40");
}

TEST_F(ViewsTest, FilterAndPaging) {
  std::vector<Line> lines;
  for (int i = 0; i < 120; ++i) lines.push_back(L("web1", 1, "t" + std::to_string(i), "v"));
  put("web1", now(), lines);
  // db1's longer test name makes the test column 13 wide even in the cases where q filters db1
  // out.
  put("db1", now(), {L("db1", 1, "a-longer-test", "v")});
  // q=WEB leaves 120 lines, so start 500 is past them; with no q, 121 lines from start 100 leave
  // 21 on the page.
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string total;
    int rows;  // -1: the "[]" of a page past the end
  } cases[] = {
      {{{"q", "WEB"}, {"start", "500"}, {"count", "100"}}, "120", -1},
      {{{"start", "100"}, {"count", "100"}}, "121", 21},
      {{{"q", "Db"}, {"start", "0"}, {"count", "100"}}, "1", 1},
      {{{"start", "0"}, {"count", "500"}}, "121", 121},  // count 500 reads as 200
  };
  for (const Case& c : cases) {
    auto query = c.query;
    query.emplace_back("status", "warning");
    Reply res = serve(view_status, query);
    SCOPED_TRACE(res.body.substr(0, 80));
    EXPECT_EQ(res.header("X-Total-Lines"), c.total);
    EXPECT_EQ(res.header("X-Col-Test"), "13");  // from all rows of the status
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    if (c.rows < 0) {
      EXPECT_EQ(res.body, "[]");
    } else {
      EXPECT_EQ(testing::ParseJSON(res.body).Size(), static_cast<unsigned>(c.rows));
    }
  }
}

TEST_F(ViewsTest, PlainTextSeparatesHostsAndShowsForeignReporters) {
  put("web1", now(), {L("web1", 0, "cpu", "1%"), L("web1", 2, "disk", "91%")});
  put("mon", now(), {L("sw1", 0, "ping", "up")});
  ack("web1", "disk", "known");
  Reply res = serve(view_status, {{"status", "ok"}});
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(res.body, "sw1  ping  up  (via mon)\n\nweb1  cpu  1%\nweb1  disk  91% [acked: known]");
}

// Within one generation the same shared list comes back, compared by pointer; after changed() and
// a refresh a new list is built that includes web2.
TEST_F(ViewsTest, RowListsAreKeptForOneGeneration) {
  put("web1", now(), {L("web1", 2, "disk", "91%")});
  cache.refreshIfStale();
  RowList crit = collectStatusRows(*cache.snapshot(), rows, 2);
  EXPECT_EQ(collectStatusRows(*cache.snapshot(), rows, 2), crit);
  // Asking for another status in between leaves the cached status-2 list intact.
  collectStatusRows(*cache.snapshot(), rows, 1);
  RowList disk = collectTestRows(*cache.snapshot(), rows, "disk");
  EXPECT_EQ(collectTestRows(*cache.snapshot(), rows, "disk"), disk);

  put("web2", now(), {L("web2", 2, "disk", "95%")});
  changed();
  cache.refreshIfStale();
  RowList crit2 = collectStatusRows(*cache.snapshot(), rows, 2);
  EXPECT_NE(crit2, crit);
  EXPECT_EQ(crit2->size(), 2u);
  EXPECT_EQ(collectTestRows(*cache.snapshot(), rows, "disk")->size(), 2u);
}

// Four disk lines: a 200-byte critical value, web2's ok line reported both by itself and by mon,
// and web3's warning.
class TestViewTest : public ViewsTest {
 protected:
  void SetUp() override {
    put("a-very-long-host", now(), {L("a-very-long-host", 2, "disk", std::string(200, 'x'))});
    put("web2", now(), {L("web2", 0, "disk", "10%")});
    put("mon", now(), {L("web2", 0, "disk", "10%")});
    put("web3", now(), {L("web3", 1, "disk", "80%")});
  }
};

TEST_F(TestViewTest, RowsWithShortenedValuesAndTheirOwnStatus) {
  Reply res = serve(view_test, {{"test", "disk"}});
  EXPECT_EQ(res.header("X-Total-Lines"), "4");
  // The host column is 16, the length of "a-very-long-host", measured on the summarized rows.
  EXPECT_EQ(res.header("X-Col-Host"), "16");
  EXPECT_EQ(res.body,
            R"([{"host":"a-very-long-host","test":"disk","value":")" + std::string(157, 'x') +
                "\u2026" +
                R"(","status":2,"rep":"a-very-long-host"},)"
                R"({"host":"web2","test":"disk","value":"10%","status":0,"rep":"mon"},)"
                R"({"host":"web2","test":"disk","value":"10%","status":0,"rep":"web2"},)"
                R"({"host":"web3","test":"disk","value":"80%","status":1,"rep":"web3"}])");
}

// The page of rows 1 and 2 holds only web2 lines, so the host column is 4 while the total stays 4.
TEST_F(TestViewTest, PagedColumnsComeFromTheReplyOnly) {
  Reply page = serve(view_test, {{"test", "disk"}, {"start", "1"}, {"count", "2"}});
  EXPECT_EQ(testing::ParseJSON(page.body).Size(), 2u);
  EXPECT_EQ(page.header("X-Total-Lines"), "4");
  EXPECT_EQ(page.header("X-Col-Host"), "4");
  // Start 4 equals the row count, so the page is past the end.
  Reply past = serve(view_test, {{"test", "disk"}, {"start", "4"}, {"count", "2"}});
  EXPECT_EQ(past.body, "[]");
  EXPECT_EQ(past.header("X-Total-Lines"), "4");
}

// Three groups: the critical long value, the warning 80%, and web2's two identical lines as one ok
// group listing both reporters.
TEST_F(TestViewTest, GroupsWorstFirst) {
  Reply res = serve(view_test, {{"test", "disk"}, {"group", "1"}});
  rapidjson::Document doc = testing::ParseJSON(res.body);
  ASSERT_EQ(doc["groups"].Size(), 3u);
  std::vector<int> statuses;
  for (const auto& g : doc["groups"].GetArray()) statuses.push_back(g["status"].GetInt());
  EXPECT_EQ(statuses, (std::vector<int>{2, 1, 0}));
  // The critical group's value is the 160-byte shortened form.
  EXPECT_EQ(std::string(doc["groups"][0]["value"].GetString()).size(), 160u);
  const auto& ok = doc["groups"][2];
  EXPECT_EQ(ok["count"].GetInt(), 2);
  ASSERT_TRUE(ok.HasMember("reps"));
  EXPECT_STREQ(ok["reps"][0].GetString(), "mon");
  EXPECT_STREQ(ok["reps"][1].GetString(), "web2");
}

// LastReported gives one row per reporting subject, four here, including mon, which reports
// nothing about itself.
TEST_F(TestViewTest, LastReportedHasOneRowPerSubject) {
  Reply res = serve(view_test, {{"test", "LastReported"}});
  rapidjson::Document doc = testing::ParseJSON(res.body);
  ASSERT_EQ(doc.Size(), 4u);
  EXPECT_STREQ(doc[1]["host"].GetString(), "mon");
  EXPECT_STREQ(doc[1]["value"].GetString(), lastSeen(now()).c_str());
}

// 128 bytes is the longest accepted test name, and an unknown test yields an empty list rather
// than an error.
TEST_F(TestViewTest, TestParameterRefusals) {
  struct Case {
    std::string test;
    int code;
    std::string body;
  } cases[] = {
      {"", 400, "missing test\n"},
      {std::string(129, 't'), 400, "test name too long\n"},
      {std::string(128, 't'), 200, "[]"},
  };
  for (const Case& c : cases) {
    Reply res = serve(view_test, {{"test", c.test}});
    EXPECT_EQ(res.status, c.code);
    EXPECT_EQ(res.body, c.body);
  }
}

// web1 reports RTT, disk, mem and a 200-byte value; amon reports another disk line about web1;
// web1's mem line is acknowledged.
class HostViewTest : public ViewsTest {
 protected:
  void SetUp() override {
    put("web1", now(),
        {L("web1", 1, "RTT", "FE db1:FE db2:96 db3:01"), L("web1", 2, "disk", "91%"),
         L("web1", 2, "mem", "95%"), L("web1", 0, "long", std::string(200, 'y'))});
    put("amon", now(), {L("web1", 0, "disk", "fine by amon")});
    ack("web1", "mem", "known");
  }
};

TEST_F(HostViewTest, RowsWithEffectiveStatusesAndRTTPairs) {
  Reply res = serve(view_host, {{"host", "web1"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(static_cast<bool>(res.chunks));
  rapidjson::Document doc = testing::ParseJSON(res.text());
  // Six rows: LastReported plus the five lines about web1, values left unshortened and the
  // acknowledged mem line shown as 0.
  ASSERT_EQ(doc.Size(), 6u);
  struct Want {
    const char* test;
    std::string value;
    int status;
    const char* rep;
    const char* ack;
  } want[] = {
      {"LastReported", lastSeen(now()), 0, "web1", nullptr},
      {"disk", "fine by amon", 2, "amon", nullptr},  // the winning line's status
      {"disk", "91%", 2, "web1", nullptr},
      {"long", std::string(200, 'y'), 0, "web1", nullptr},  // full value
      {"mem", "95%", 0, "web1", "known"},
      {"RTT", "FE db1:FE db2:96 db3:01", 1, "web1", nullptr},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& row = doc[static_cast<unsigned>(i)];
    EXPECT_STREQ(row["host"].GetString(), "web1");
    EXPECT_STREQ(row["test"].GetString(), want[i].test);
    EXPECT_EQ(row["value"].GetString(), want[i].value);
    EXPECT_EQ(row["status"].GetInt(), want[i].status);
    EXPECT_STREQ(row["rep"].GetString(), want[i].rep);
    EXPECT_EQ(row.HasMember("ack"), want[i].ack != nullptr);
    if (want[i].ack) {
      EXPECT_STREQ(row["ack"].GetString(), want[i].ack);
    }
    EXPECT_EQ(row.HasMember("rtt"), std::string(want[i].test) == "RTT");
  }
  // Default thresholds: warn at 96 (10 ms), crit at B0 (50 ms).
  const auto& rtt = doc[5]["rtt"];
  // db1's FE is graded critical with 0 ms, db2's 96 sits at the warning threshold, and db3's 01
  // falls below it and is ok.
  ASSERT_EQ(rtt.Size(), 3u);
  struct Pair {
    const char* to;
    const char* code;
    double ms;
    int status;
  } pairs[] = {{"db1", "FE", 0, 2},
               {"db2", "96", std::exp2(149 / 11.189251129035883) / 1000, 1},
               {"db3", "01", 0.001, 0}};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_STREQ(rtt[i]["to"].GetString(), pairs[i].to);
    EXPECT_STREQ(rtt[i]["code"].GetString(), pairs[i].code);
    EXPECT_NEAR(rtt[i]["ms"].GetDouble(), pairs[i].ms, 1e-9);
    EXPECT_EQ(rtt[i]["status"].GetInt(), pairs[i].status);
  }
}

// 256 bytes is still accepted, and an unknown host gives an empty array; refusals are plain
// bodies, read here through res.text() like the streamed successes.
TEST_F(HostViewTest, HostParameterRefusalsAndUnknownHost) {
  struct Case {
    std::string host;
    int code;
    std::string body;
  } cases[] = {
      {"", 400, "missing host\n"},
      {std::string(257, 'h'), 400, "host name too long\n"},
      {std::string(256, 'h'), 200, "[]"},
      {"nobody", 200, "[]"},
  };
  for (const Case& c : cases) {
    Reply res = serve(view_host, {{"host", c.host}});
    EXPECT_EQ(res.status, c.code);
    EXPECT_EQ(res.text(), c.body);
  }
}

// A named reporter narrows the choice to its line. A reporter matching nothing, an unknown test or
// an unknown host all give 404. The long value comes back in full, and a 257-byte reporter is
// refused.
TEST_F(HostViewTest, ValueOfOneLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    int code;
    std::string body;
  } cases[] = {
      // The subject's own line wins over the earlier line of another reporter.
      {{{"host", "web1"}, {"test", "disk"}},
       200,
       R"({"host":"web1","test":"disk","value":"91%","status":2,"rep":"web1"})"},
      {{{"host", "web1"}, {"test", "disk"}, {"reporter", "amon"}},
       200,
       R"({"host":"web1","test":"disk","value":"fine by amon","status":2,"rep":"amon"})"},
      {{{"host", "web1"}, {"test", "long"}},
       200,
       R"({"host":"web1","test":"long","value":")" + std::string(200, 'y') +
           R"(","status":0,"rep":"web1"})"},
      {{{"host", "web1"}, {"test", "disk"}, {"reporter", "nobody"}}, 404, "no such test\n"},
      {{{"host", "web1"}, {"test", "cpu"}}, 404, "no such test\n"},
      {{{"host", "nobody"}, {"test", "disk"}}, 404, "no such test\n"},
      {{{"test", "disk"}}, 400, "missing host\n"},
      {{{"host", "web1"}}, 400, "missing test\n"},
      {{{"host", "web1"}, {"test", "disk"}, {"reporter", std::string(257, 'r')}},
       400,
       "reporter name too long\n"},
  };
  for (const Case& c : cases) {
    Reply res = serve(view_value, c.query);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(res.status, c.code);
    EXPECT_EQ(res.body, c.body);
  }
}

}  // namespace
}  // namespace hivrel
