// The dashboard of a real daemon, alone in a network namespace of its own: the JSON views over
// its own report, an operation's round trip, the loopback Host rule, the header deadline in
// real time, and the log lines of a node without the portal. Requests are made with curl run
// inside the daemon's namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "platform/socket.h"
#include "testing/subprocess.h"

namespace hivrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct HttpReply {
  int status = 0;
  std::string head, body;
};

class WebIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespacesAvailable()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
    if (testing::RunProcess({"sh", "-c", "command -v curl"}).exit_status != 0) {
      GTEST_SKIP() << "needs curl";
    }
  }

  // curl with `args` inside the daemon's namespace, headers and body apart.
  static HttpReply curl(Daemon& d, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "15"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessResult run;
    d.inNamespace([&] { run = testing::RunProcess(argv); });
    HttpReply r;
    size_t split = run.out.find("\r\n\r\n");
    if (split == std::string::npos) return r;
    r.head = run.out.substr(0, split);
    r.body = run.out.substr(split + 4);
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }
  // How many header lines of `head` begin with `start`.
  static int headerCount(const std::string& head, const std::string& start) {
    int n = 0;
    for (size_t at = head.find("\r\n" + start); at != std::string::npos;
         at = head.find("\r\n" + start, at + 2)) {
      ++n;
    }
    return n;
  }
};

TEST_F(WebIntegrationTest, ServesTheViewsOfItsOwnReport) {
  Daemon d({"-web-server"});
  ASSERT_TRUE(d.started()) << d.log("");
  ASSERT_TRUE(d.awaitPort(5580)) << d.log("");

  HttpReply host = curl(d, {"http://localhost:5580/api/host?host=web01"});
  EXPECT_EQ(host.status, 200) << host.head;
  EXPECT_THAT(host.head, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(host.head, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(host.body, HasSubstr(R"("host":"web01","test":"Hivrel.Version")"));

  HttpReply summary = curl(d, {"http://127.0.0.1:5580/api/summary"});
  EXPECT_EQ(summary.status, 200);
  EXPECT_THAT(summary.body, HasSubstr(R"("host":"web01","ver":)"));

  HttpReply tiles = curl(d, {"http://127.0.0.1:5580/api/tiles"});
  EXPECT_EQ(tiles.status, 200);
  EXPECT_THAT(tiles.body, HasSubstr(R"("nhosts":)"));

  // The page, with its fragments from the node's own report and every header once.
  HttpReply page = curl(d, {"http://localhost:5580/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.head, HasSubstr("Content-Security-Policy: default-src 'self'; script-src"));
  for (const std::string& header : std::vector<std::string>{
           "Content-Type: text/html", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
           "Referrer-Policy: no-referrer", "Content-Length: " + std::to_string(page.body.size())}) {
    EXPECT_EQ(headerCount(page.head, header), 1) << header << "\n" << page.head;
  }
  EXPECT_EQ(headerCount(page.head, "Cache-Control:"), 0) << page.head;
  EXPECT_THAT(page.body,
              HasSubstr(R"(<a data-host="web01" href="/api/host?host=web01">web01</a>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<span class="chip foldchip" data-fold="Hivrel.")"));
  EXPECT_THAT(page.body, Not(HasSubstr("<!--hostpane-->")));
  EXPECT_TRUE(page.body.ends_with("</html>\n"));

  HttpReply logo = curl(d, {"http://localhost:5580/logo"});
  EXPECT_EQ(logo.status, 200);
  for (const std::string& header : std::vector<std::string>{
           "Content-Type: image/jpeg", "Cache-Control: public, max-age=86400, immutable",
           "Content-Length: " + std::to_string(logo.body.size())}) {
    EXPECT_EQ(headerCount(logo.head, header), 1) << header << "\n" << logo.head;
  }
  EXPECT_EQ(headerCount(logo.head, "Cache-Control:"), 1) << logo.head;
  EXPECT_TRUE(logo.body.starts_with("\xff\xd8")) << logo.body.size();

  // A name pointed at this machine from elsewhere reads nothing.
  HttpReply foreign =
      curl(d, {"-H", "Host: dashboard.example.com:5580", "http://127.0.0.1:5580/api/summary"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "loopback host required\n");
}

TEST_F(WebIntegrationTest, OperationRoundTrip) {
  Daemon d({"-web-server"});
  ASSERT_TRUE(d.started()) << d.log("");
  ASSERT_TRUE(d.awaitPort(5580)) << d.log("");
  const std::string ack = R"({"host":"web01","test":"Uptime","comment":"T-1"})";

  HttpReply cross =
      curl(d, {"-H", "Origin: http://evil.example", "-H", "Content-Type: application/json",
               "--data", ack, "http://127.0.0.1:5580/api/ack"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "cross-site request rejected\n");
  EXPECT_THAT(d.log(": cross-site"), HasSubstr("rejected op  /api/ack  from  127.0.0.1:"));

  HttpReply done = curl(
      d, {"-H", "Content-Type: application/json", "--data", ack, "http://localhost:5580/api/ack"});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_THAT(d.log("op  /api/ack"), HasSubstr("op  /api/ack  from  127.0.0.1:"));

  HttpReply refused =
      curl(d, {"--data", R"({"host":"web01"})", "http://localhost:5580/api/remove"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "refusing to remove the local host\n");
}

// A client that sends its request a byte a second is cut 10 s after it connected; a request
// on another connection is served meanwhile.
TEST_F(WebIntegrationTest, HeaderDeadlineInRealTime) {
  Daemon d({"-web-server"});
  ASSERT_TRUE(d.started()) << d.log("");
  ASSERT_TRUE(d.awaitPort(5580)) << d.log("");
  double cut_after = 0;
  bool served_meanwhile = false;
  d.inNamespace([&] {
    Result<TcpConnection> c = ConnectTcp("127.0.0.1", 5580, std::chrono::seconds(3));
    ASSERT_TRUE(c.has_value());
    auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /api/tiles HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    SystemClock clock;
    for (size_t i = 0;; ++i) {
      std::string byte(1, request[i % request.size()]);
      if (!WriteWithin(c->fd.get(), byte, {clock, clock.Now() + std::chrono::seconds(1)},
                       nullptr)) {
        break;
      }
      if (i == 3) {
        HttpReply other = curl(d, {"http://localhost:5580/api/tiles"});
        served_meanwhile = other.status == 200;
      }
      // The cut shows as the end of the stream (after a refusal) or a failed write.
      char buf[512];
      Result<size_t> got =
          ReadWithin(c->fd.get(), buf, sizeof buf, {clock, clock.Now() + std::chrono::seconds(1)});
      if (got.has_value() || !got.error().Is(ErrorKind::kDeadline)) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    }
    cut_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  EXPECT_TRUE(served_meanwhile);
  EXPECT_GE(cut_after, 9.5);
  EXPECT_LE(cut_after, 12.5);
}

TEST_F(WebIntegrationTest, PortalOffUnlessAskedAndNeverOnMinimalNodes) {
  {
    Daemon d({});
    ASSERT_TRUE(d.started()) << d.log("");
    EXPECT_THAT(d.log("Web portal"),
                HasSubstr("Web portal disabled on localhost:5580 (enable with -web-server or "
                          "HIVREL_WEB_SERVER=1)\n"));
    ASSERT_TRUE(d.awaitPort(5584));  // the node is up; its dashboard is not
    bool refused = false;
    d.inNamespace(
        [&] { refused = !ConnectTcp("127.0.0.1", 5580, std::chrono::seconds(1)).has_value(); });
    EXPECT_TRUE(refused);
  }
  Daemon minimal({"-minimal", "-web-server"});
  ASSERT_TRUE(minimal.started()) << minimal.log("");
  EXPECT_THAT(minimal.log("Web portal"),
              HasSubstr("Web portal disabled in minimal-memory mode (-web-server has no effect "
                        "on minimal nodes)\n"));
}

}  // namespace
}  // namespace hivrel
