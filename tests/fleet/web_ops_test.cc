// The dashboard's operations across a fleet of real nodes, each serving its dashboard on its
// own loopback: an acknowledgement made on one node shows on every node's views and a
// withdrawal made on another clears it everywhere; a removal hides a host on every node until
// it reports again after the removal margin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "fleet.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::Fleet;
using testing::ProcessResult;
using testing::WaitUntil;

constexpr int kSkew = 20;
const std::vector<int> kNodes = {1, 2, 3};

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

class WebOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FleetAvailable()) GTEST_SKIP() << "needs root, ip netns and unshare";
    fleet_.emplace();
  }

  // A request to the node's dashboard from inside its namespace, as a command-line tool on
  // that host sends it: no Origin or Sec-Fetch-Site header.
  Reply request(int node, const std::string& path, const std::string* json_body = nullptr) {
    Reply out;
    fleet_->InNamespace(node, [&] {
      httplib::Client client("127.0.0.1", 5580);
      client.set_connection_timeout(5);
      client.set_read_timeout(10);
      httplib::Result r = json_body != nullptr
                              ? client.Post(path.c_str(), *json_body, "application/json")
                              : client.Get(path.c_str());
      if (r) out = {r->status, r->body};
    });
    return out;
  }
  Reply get(int node, const std::string& path) { return request(node, path); }
  Reply post(int node, const std::string& path, const std::string& body) {
    return request(node, path, &body);
  }

  // The rows of a status view (paged, so the reply is JSON).
  std::vector<std::map<std::string, std::string>> statusRows(int node, const std::string& status) {
    std::vector<std::map<std::string, std::string>> rows;
    Reply r = get(node, "/api/status?status=" + status + "&start=0&count=200");
    rapidjson::Document doc;
    if (r.status != 200 || doc.Parse(r.body.c_str()).HasParseError() || !doc.IsArray()) {
      return rows;
    }
    for (const auto& row : doc.GetArray()) {
      std::map<std::string, std::string>& fields = rows.emplace_back();
      for (const auto& m : row.GetObject()) {
        if (m.value.IsString()) fields[m.name.GetString()] = m.value.GetString();
      }
    }
    return rows;
  }
  // The comment the status view shows on the host's test, "" when the line is listed without
  // one; empty when the line is not listed.
  std::optional<std::string> listedAck(int node, const std::string& status, const std::string& host,
                                       const std::string& test) {
    for (auto& row : statusRows(node, status)) {
      if (row["host"] == host && row["test"] == test) return row["ack"];
    }
    return std::nullopt;
  }
  // The comments of the acknowledged group of the test that holds the host, in the
  // acknowledged view; empty when no such group.
  std::vector<std::string> ackGroupComments(int node, const std::string& host,
                                            const std::string& test) {
    Reply r = get(node, "/api/status?status=ack");
    rapidjson::Document doc;
    if (r.status != 200 || doc.Parse(r.body.c_str()).HasParseError() || !doc.IsObject() ||
        !doc.HasMember("groups")) {
      return {};
    }
    for (const auto& group : doc["groups"].GetArray()) {
      if (std::string(group["test"].GetString()) != test) continue;
      bool holds = false;
      for (const auto& seg : group["segs"].GetArray()) {
        if (host == seg["d"].GetString()) holds = true;
        if (!seg.HasMember("hosts")) continue;
        for (const auto& h : seg["hosts"].GetArray()) holds = holds || host == h.GetString();
      }
      if (!holds) continue;
      std::vector<std::string> comments;
      if (group.HasMember("acks")) {
        for (const auto& c : group["acks"].GetArray()) comments.push_back(c.GetString());
      }
      return comments;
    }
    return {};
  }
  // The subjects of the summary view; empty when the node does not answer.
  std::set<std::string> summaryHosts(int node) {
    std::set<std::string> hosts;
    Reply r = get(node, "/api/summary");
    rapidjson::Document doc;
    if (r.status != 200 || doc.Parse(r.body.c_str()).HasParseError() || !doc.IsArray()) {
      return hosts;
    }
    for (const auto& row : doc.GetArray()) hosts.insert(row["host"].GetString());
    return hosts;
  }

  // Waits until `holds(node)` for every node at once; names the nodes that did not get there.
  ::testing::AssertionResult everywhere(const std::function<bool(int node)>& holds,
                                        std::chrono::milliseconds deadline) {
    std::vector<int> behind;
    WaitUntil(
        [&] {
          behind.clear();
          for (int node : kNodes) {
            if (!holds(node)) behind.push_back(node);
          }
          return behind.empty();
        },
        deadline, std::chrono::milliseconds(500));
    if (behind.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failed = ::testing::AssertionFailure() << "not there on node";
    for (int node : behind) failed << " " << node;
    return failed;
  }

  std::optional<Fleet> fleet_;
};

// Node 2 runs a check script that reports its disk as critical on every cycle.
TEST_F(WebOpsTest, AcknowledgementsAndRemovalsReachEveryDashboard) {
  Fleet& f = *fleet_;
  ProcessResult up = f.Up(3, {2},
                          {{"HIVREL_WEB_SERVER", "1"},
                           {"HIVREL_SYNC_TARGET", "1"},
                           {"HIVREL_RM_SKEW", std::to_string(kSkew)}});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  const std::string scripts = f.NodeDir(2) + "/scripts";
  ASSERT_EQ(mkdir(scripts.c_str(), 0755), 0);
  const std::string script = scripts + "/check_disk.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf 'CRIT\\t%s\\tdisk\\t91%%\\n' \"$HIVREL_HOST\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(f.Start(2).exit_status, 0);

  const std::string host = f.NodeName(2), gone = f.NodeName(3);
  ASSERT_TRUE(
      everywhere([&](int node) { return listedAck(node, "critical", host, "disk").has_value(); },
                 seconds(60)));

  // Acknowledged on node 1: every node lists the line under OK with the comment, and in the
  // acknowledged view.
  Reply ack =
      post(1, "/api/ack", R"({"host":")" + host + R"(","test":"disk","comment":"TICKET-7"})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(ack.body, R"({"ok":true})");
  EXPECT_TRUE(everywhere(
      [&](int node) {
        return listedAck(node, "ok", host, "disk") == "TICKET-7" &&
               ackGroupComments(node, host, "disk") == std::vector<std::string>{"TICKET-7"};
      },
      seconds(30)));
  for (int node : kNodes) EXPECT_FALSE(listedAck(node, "critical", host, "disk")) << node;

  // Withdrawn on node 3: critical again everywhere, and nothing acknowledged.
  Reply unack = post(3, "/api/unack", R"({"host":")" + host + R"(","test":"disk"})");
  ASSERT_EQ(unack.status, 200) << unack.body;
  EXPECT_TRUE(everywhere(
      [&](int node) {
        return listedAck(node, "critical", host, "disk") == "" &&
               ackGroupComments(node, host, "disk").empty();
      },
      seconds(30)));

  // A refusal is the operation's text with status 400.
  Reply refused = post(1, "/api/ack", R"({"host":")" + host + R"(","test":"disk","comment":" "})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "empty acknowledgement\n");

  // Node 3 removed on node 1: gone from every summary, node 3's own included, until it reports
  // again after the margin.
  ASSERT_TRUE(everywhere([&](int node) { return summaryHosts(node).contains(gone); }, seconds(30)));
  Reply removal = post(1, "/api/remove", R"({"host":")" + gone + R"(","comment":"retired"})");
  ASSERT_EQ(removal.status, 200) << removal.body;
  const int64_t removed_at = f.StoredVersions(1)["rm/" + gone];
  ASSERT_GT(removed_at, 0);
  // Node 3's own watch cycle may report it back once the margin has passed, so look before.
  const auto margin_end = std::chrono::system_clock::from_time_t(removed_at + kSkew);
  EXPECT_TRUE(everywhere(
      [&](int node) {
        std::set<std::string> hosts = summaryHosts(node);
        return hosts.contains(host) && !hosts.contains(gone);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(margin_end -
                                                            std::chrono::system_clock::now())));

  // A report past the margin, uploaded as node 3's own, brings it back everywhere. Only the
  // margin is waited for: it is the deadline the node itself applies.
  std::this_thread::sleep_until(margin_end + seconds(1));
  const std::string upload = f.dir() + "/put3";
  std::ofstream(upload) << gone << "\t0\tUptime\t1 day\n";
  ProcessResult put = f.Hivrel(3, {"-put", upload});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  EXPECT_TRUE(everywhere([&](int node) { return summaryHosts(node).contains(gone); }, seconds(60)));
  EXPECT_GT(f.StoredVersions(1)["rm/" + gone], removed_at);
}

}  // namespace
}  // namespace hivrel
