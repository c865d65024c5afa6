// The dashboard's server on a loopback port, spoken to over raw sockets so every byte of a
// request is the test's own: the limits at their edges, the API's refusals, the loopback Host
// rule on operations and views alike, the operation frame, and the connection handling (header
// deadline, keep-alive connections served at once, the bound on connections, a faulting
// handler). The server runs on the fixture's fake clock.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/report_line.h"
#include "web/http/dashboard.h"
#include "web/http/http_server.h"
#include "web/http/op_frame.h"
#include "web/http/web_service.h"
#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

using ::testing::HasSubstr;
using testing::L;
using ::testing::Not;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kLoopback = "127.0.0.1:5580";

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  // The values of a header, in order (names in any case).
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (ToLowerAscii(n) == ToLowerAscii(name)) out.push_back(v);
    }
    return out;
  }
  std::string header(std::string_view name) const {
    std::vector<std::string> v = all(name);
    return v.empty() ? "" : v[0];
  }
};

// One client connection with blocking reads bounded by a generous time limit.
class Client {
 public:
  // Reads wait at most `limit_s` seconds for each piece.
  explicit Client(uint16_t port, int limit_s = 30) {
    Result<TcpConnection> c = ConnectTcp("127.0.0.1", port, std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value());
    if (!c) return;
    conn_ = std::move(*c);
    int fd = conn_.fd.get();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{limit_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int port() const { return conn_.local.port; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(conn_.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close while a body is still on its way
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void endSending() { shutdown(conn_.fd.get(), SHUT_WR); }
  // Whether a byte (or the end) arrives within `ms`.
  bool readable(int ms) {
    if (!in_.empty()) return true;
    pollfd p{conn_.fd.get(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // The next reply; nothing when the connection ends first.
  std::optional<Reply> read() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < end;) {
      size_t eol = in_.find("\r\n", pos);
      if (eol > end) eol = end;
      lines.push_back(in_.substr(pos, eol - pos));
      pos = eol + 2;
    }
    in_.erase(0, end + 4);
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      r.headers.emplace_back(lines[i].substr(0, colon),
                             std::string(TrimSpace(lines[i].substr(colon + 1))));
    }
    if (ToLowerAscii(r.header("Transfer-Encoding")) == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t n = std::stoul(in_.substr(0, eol), nullptr, 16);
        while (in_.size() < eol + 2 + n + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += in_.substr(eol + 2, n);
        in_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      size_t n = r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
      while (in_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = in_.substr(0, n);
      in_.erase(0, n);
    }
    return r;
  }
  // Whether the server has closed the connection (after any bytes still unread).
  bool closedByServer() {
    while (fill()) {
    }
    return eof_;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(conn_.fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  TcpConnection conn_;
  std::string in_;
  bool eof_ = false;
};

std::string request(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::optional<std::string> body = std::nullopt,
                    std::string_view host = kLoopback) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: " + std::string(host) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

class WebServerTest : public ::testing::Test, public testing::CacheFixture {
 protected:
  Dashboard dash{deps};

  WebServerTest() {
    s.settings.SetMyID("self");
    put("self", s.now(), {L("self", 0, "Uptime", "1 day")});
    put("web01", s.now(), {L("web01", 2, "disk", "91%"), L("web01", 0, "Uptime", "3 days")});
  }
  ~WebServerTest() override {
    if (serving_.joinable()) {
      serving_.request_stop();
      serving_.join();
      EXPECT_TRUE(served_.has_value()) << served_.error().message();
    }
  }

  // Starts the server; `before` may add routes ahead of the dashboard's.
  void start(ServerLimits limits = {}, const std::function<void(DashServer&)>& before = {}) {
    dash.cache.refreshStats();
    server_ = std::make_unique<DashServer>(s.clock, limits);
    if (before) before(*server_);
    installHandler(dash, *server_);
    Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    serving_ =
        std::jthread([this](std::stop_token st) { served_ = server_->Serve(listener_, st); });
  }
  uint16_t port() const { return listener_.local.port; }

  // One request on a connection of its own.
  Reply exchange(const std::string& bytes) {
    Client c(port());
    c.send(bytes);
    c.endSending();
    std::optional<Reply> r = c.read();
    EXPECT_TRUE(r.has_value()) << bytes.substr(0, 200);
    return r.value_or(Reply{});
  }
  Reply get(std::string_view target, std::string_view host = kLoopback) {
    return exchange(request("GET", target, {}, std::nullopt, host));
  }
  Reply post(std::string_view target, std::string body, const Headers& headers = {},
             std::string_view host = kLoopback) {
    return exchange(request("POST", target, headers, std::move(body), host));
  }

  using Contents = std::map<std::string, std::pair<int64_t, std::string>>;
  std::pair<Contents, std::set<std::string>> storeContents() {
    Contents out;
    s.store.forEach(false, [&](std::string_view key, int64_t version, const Zblob& z) {
      out[std::string(key)] = {version, std::string(z.Bytes())};
      return true;
    });
    return {out, s.store.RemovedSnapshot()};
  }

  std::unique_ptr<DashServer> server_;
  TcpListener listener_;
  Result<void> served_;
  std::jthread serving_;
};

void expectSecurityHeaders(const Reply& r) {
  EXPECT_EQ(r.all("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(r.all("Referrer-Policy"), std::vector<std::string>{"no-referrer"});
  EXPECT_EQ(r.all("X-Frame-Options"), std::vector<std::string>{"DENY"});
}

TEST_F(WebServerTest, RoutesRefusalsAndHeaders) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;  // a part of it
  } cases[] = {
      {"/api/status/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/ack", 405, "text/plain; charset=utf-8", "POST required\n"},
      {"/api/dict/generate", 405, "text/plain; charset=utf-8", "POST required\n"},
      {"/api/rtt", 200, "application/json", "[]"},
      {"/api/rtt?c=3", 400, "text/plain; charset=utf-8", "column without row\n"},
      {"/api/rttmap?theme=dark", 200, "image/png", "PNG"},
      {"/logo", 200, "image/jpeg", "\xff\xd8\xff"},
      {"/api/status?status=critical", 200, "", "web01  disk  91%"},
      // The first of a repeated parameter counts.
      {"/api/status?status=critical&status=bogus", 200, "", "web01  disk  91%"},
      {"/api/status?status=bogus&status=critical", 400, "", "invalid status\n"},
      {"/api/tiles", 200, "application/json", "\"tiles\":"},
      {"/api/summary", 200, "application/json", "\"web01\""},
      {"/api/host?host=web01", 200, "application/json", "\"disk\""},
      // Names that are not UTF-8 are names like any other.
      {"/api/host?host=%FF%FEweb", 200, "application/json", "[]"},
      {"/api/value?host=web01&test=d%FFisk", 404, "", "no such test\n"},
      {"/", 200, "text/html", "<a data-host=\"web01\""},
      {"/any/other/page", 200, "text/html", "Critical summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type);
    }
    EXPECT_THAT(r.body, HasSubstr(c.body));
    expectSecurityHeaders(r);
    if (c.target.starts_with("/api/")) {
      EXPECT_EQ(r.all("Cache-Control"), std::vector<std::string>{"no-store"});
      EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    } else if (c.target == "/logo") {
      EXPECT_EQ(r.all("Cache-Control"),
                std::vector<std::string>{"public, max-age=86400, immutable"});
    } else {
      EXPECT_EQ(r.header("Cache-Control"), "");
    }
    if (c.type == "text/html") {
      EXPECT_EQ(r.header("Content-Security-Policy"), cspHeader());
    }
  }
  // The library's own refusal of a broken request line is a refusal of ours too.
  Reply broken = exchange("GARBAGE\r\n\r\n");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.header("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(broken);
}

TEST_F(WebServerTest, QueryLimitAtItsEdge) {
  start();
  // Beyond 8 KiB the target is refused before the request filter, with the same reply.
  for (size_t size : {4095, 4096, 4097, 6000, 8200, 20000}) {
    SCOPED_TRACE(size);
    Reply r = get("/api/tiles?x=" + std::string(size - 2, 'a'));
    if (size <= 4096) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 414);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "query too long\n");
      expectSecurityHeaders(r);
    }
  }
  Reply long_path = get("/" + std::string(9000, 'a'));
  EXPECT_EQ(long_path.status, 414);
  EXPECT_EQ(long_path.body, "query too long\n");
  // The raw query counts, before its escapes are decoded.
  std::string escaped;
  for (int i = 0; i < 1365; ++i) escaped += "%41";
  EXPECT_EQ(get("/api/tiles?" + escaped + "x").status, 200);
  EXPECT_EQ(get("/api/tiles?" + escaped + "xy").status, 414);
}

// The loopback rule on both sides: an operation refuses a foreign Host in its frame (with its
// log line), every other request before its route (without one).
TEST_F(WebServerTest, LoopbackHostRequiredForOperationsAndViewsAlike) {
  start();
  struct Case {
    std::string host;
    bool loopback;
  } hosts[] = {
      {"127.0.0.1:5580", true},    {"127.0.0.2:5580", true},
      {"[::1]:5580", true},        {"localhost", true},
      {"LOCALHOST:5580", true},    {"dashboard.example.com:5580", false},
      {"192.168.1.5:5580", false}, {"", false},
  };
  for (const Case& h : hosts) {
    SCOPED_TRACE(h.host);
    testing::LogCapture log;
    Reply op = post("/api/unremove", R"({"host":"gone01"})", {}, h.host);
    Reply page = get("/", h.host);
    Reply view = get("/api/tiles", h.host);
    Reply unknown = get("/api/nothing", h.host);
    std::string logged = log.Finish();
    if (h.loopback) {
      EXPECT_EQ(op.status, 200);
      EXPECT_EQ(op.body, R"({"ok":true})");
      EXPECT_THAT(logged, HasSubstr("op  /api/unremove  from  127.0.0.1:"));
      EXPECT_EQ(page.status, 200);
      EXPECT_EQ(view.status, 200);
      EXPECT_EQ(unknown.status, 404);
    } else {
      for (const Reply* r : {&op, &page, &view, &unknown}) {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "loopback host required\n");
        expectSecurityHeaders(*r);
      }
      EXPECT_THAT(logged, HasSubstr("rejected op  /api/unremove  from  127.0.0.1:"));
      EXPECT_THAT(logged, HasSubstr(" : non-loopback host\n"));
      // Only the operation's refusal is logged.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
}

TEST_F(WebServerTest, OperationFrameInOrder) {
  start();
  const std::string body = R"({"host":"gone01"})";
  struct Case {
    const char* why;
    std::string request;
    int status;
    std::string reply;
    std::string logged;  // a part of the log, empty for none
  } cases[] = {
      {"GET before anything else", request("GET", "/api/unremove", {}, std::nullopt, "evil:1"), 405,
       "POST required\n", ""},
      {"cross-site before the Host",
       request("POST", "/api/unremove", {{"Sec-Fetch-Site", "same-site"}}, body, "evil:1"), 403,
       "cross-site request rejected\n", " : cross-site\n"},
      {"same-site even with a matching Origin",
       request("POST", "/api/unremove",
               {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:5580"}}, body),
       403, "cross-site request rejected\n", "rejected op  /api/unremove  from  127.0.0.1:"},
      {"same-origin whatever Origin says",
       request("POST", "/api/unremove",
               {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, body),
       200, R"({"ok":true})", "op  /api/unremove  from  127.0.0.1:"},
      {"Origin naming the Host in another case",
       request("POST", "/api/unremove", {{"Origin", "http://localhost:5580"}}, body,
               "LOCALHOST:5580"),
       200, R"({"ok":true})", "op  /api/unremove"},
      {"empty body", request("POST", "/api/unremove", {}, ""), 400, "invalid JSON body\n", ""},
      {"no body at all", request("POST", "/api/unremove"), 400, "invalid JSON body\n", ""},
      {"a lone brace", request("POST", "/api/unremove", {}, "{"), 400, "invalid JSON body\n", ""},
      {"the operation's own refusal", request("POST", "/api/unremove", {}, R"({"host":"a/b"})"),
       400, "invalid host name\n", ""},
      {"exactly 4 MiB", request("POST", "/api/unremove", {}, body + std::string(4194304 - 17, ' ')),
       200, R"({"ok":true})", "op  /api/unremove"},
      {"4 MiB and one byte",
       request("POST", "/api/unremove", {}, body + std::string(4194304 - 16, ' ')), 413,
       "request body too large\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::LogCapture log;
    Reply r = exchange(c.request);
    std::string logged = log.Finish();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    expectSecurityHeaders(r);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged));
    }
  }
}

TEST_F(WebServerTest, ChunkedBodyCutAtTheLimit) {
  start();
  Client c(port());
  c.send("POST /api/unremove HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 5; ++i) {
    c.send("100000\r\n");
    c.send(chunk);
    c.send("\r\n");
  }
  c.send("0\r\n\r\n");
  std::optional<Reply> r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_EQ(r->header("Connection"), "close");
  c.endSending();
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(WebServerTest, EachOperationPathRunsItsOwnOperation) {
  start();
  // A refusal only that operation gives shows the route and the members it reads.
  struct Case {
    const char* path;
    const char* body;
    const char* refusal;
  } cases[] = {
      {"/api/ack", R"({"host":"web01","test":"disk"})", "empty acknowledgement"},
      {"/api/unack", R"({"host":"web01","test":"a/b","comment":"x"})", "invalid test name"},
      {"/api/ackhost", R"({"host":"nobody01","comment":"T-1"})", "unknown host"},
      {"/api/ackhosts", R"({"hosts":[],"test":"disk","comment":"T-1"})", "empty host list"},
      {"/api/unackhosts", R"({"hosts":[],"test":"disk"})", "empty host list"},
      {"/api/remove", R"({"host":"self"})", "refusing to remove the local host"},
      {"/api/removehosts", R"({"hosts":[]})", "empty host list"},
      {"/api/unremove", R"({"host":"a/b"})", "invalid host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(c.refusal) + "\n");
  }

  testing::LogCapture log;
  Reply acked = post("/api/ack", R"({"host":"web01","test":"disk","comment":"T-1"})",
                     {{"Origin", "http://127.0.0.1:5580"}});
  EXPECT_EQ(acked.status, 200);
  EXPECT_EQ(acked.header("Content-Type"), "application/json");
  EXPECT_EQ(acked.body, R"({"ok":true})");
  EXPECT_THAT(log.Finish(), HasSubstr("op  /api/ack  from  127.0.0.1:"));
  // The next view sees it.
  EXPECT_THAT(get("/api/status?status=critical").body, Not(HasSubstr("disk")));
  EXPECT_THAT(get("/api/status?status=ack").body, HasSubstr("disk"));

  EXPECT_EQ(post("/api/removehosts", R"({"hosts":["web01"],"comment":"gone"})").status, 200);
  EXPECT_FALSE(s.store.LoadCanonical("web01").found);
}

TEST_F(WebServerTest, RefusedOperationsLeaveTheStoreAsItWas) {
  start();
  auto before = storeContents();
  const std::string ack = R"({"host":"web01","test":"disk","comment":"T-1"})";
  const std::string remove = R"({"hosts":["web01"],"comment":"gone"})";
  std::string refused[] = {
      request("GET", "/api/ack"),
      request("PUT", "/api/ack", {}, ack),
      request("POST", "/api/ack", {{"Sec-Fetch-Site", "cross-site"}}, ack),
      request("POST", "/api/ack", {{"Origin", "http://evil.example"}}, ack),
      request("POST", "/api/ack", {}, ack, "evil.example:5580"),
      request("POST", "/api/removehosts", {}, remove, "192.168.1.5:5580"),
      request("POST", "/api/removehosts", {{"Referer", "http://evil.example/"}}, remove),
      request("POST", "/api/ack", {}, ack + std::string(4194304, ' ')),
      request("POST", "/api/ack", {}, "{\"host\":\"web01\""),
      request("POST", "/api/ackhosts", {},
              R"({"hosts":["web01","a/b"],"test":"disk","comment":""})"),
      request("POST", "/api/dict/generate", {}, std::nullopt, "evil.example:5580"),
  };
  for (const std::string& r : refused) {
    SCOPED_TRACE(r.substr(0, 120));
    EXPECT_GE(exchange(r).status, 400);
  }
  EXPECT_EQ(storeContents(), before);
  // The snapshot sees a change when there is one.
  EXPECT_EQ(post("/api/ack", ack).status, 200);
  EXPECT_NE(storeContents(), before);
}

TEST_F(WebServerTest, DictionaryGenerationRepliesTheIdAndCoverage) {
  start();
  put("db01", s.now(), {L("db01", 0, "Uptime", "9 days"), L("db01", 1, "load", "4.0")});
  testing::LogCapture log;
  Reply r = post("/api/dict/generate", "");
  std::string logged = log.Finish();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"ok":true,"dict":"[0-9a-f]{8}","covered":3,"total":3\})")))
      << r.body;
  EXPECT_THAT(logged, HasSubstr("generated dictionary"));
  EXPECT_THAT(logged, Not(HasSubstr("op ")));

  // Too few reports to train on: the generator's error.
  s.store.Remove("db01");
  s.store.Remove("web01");
  Reply failed = post("/api/dict/generate", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "need at least 2 distinct host blobs, have 1\n");
}

// The trickling clients were accepted at the same instant; one completes its headers just
// within the deadline, the other is cut at it, and a third client is served meanwhile.
TEST_F(WebServerTest, HeaderDeadlineCutsOnlyTheTricklingClient) {
  start();
  // A cut at the deadline comes at once; the per-read limit alone would end `late` 10 s later.
  Client within(port()), late(port(), 3);
  within.send("GET /api/tiles HTTP/1.1\r\n");
  late.send("GET /api/tiles HTTP/1.1\r\nHo");
  Client other(port());
  other.send(request("GET", "/api/tiles"));
  std::optional<Reply> first = other.read();
  ASSERT_TRUE(first.has_value());  // so both trickling clients have been accepted
  EXPECT_EQ(first->status, 200);

  s.clock.Advance(std::chrono::milliseconds(9'900));
  within.send("Host: 127.0.0.1\r\n\r\n");
  std::optional<Reply> served = within.read();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  s.clock.Advance(std::chrono::milliseconds(200));
  late.send("st");
  std::optional<Reply> cut = late.read();
  EXPECT_TRUE(!cut.has_value() || cut->status == 400);
  EXPECT_TRUE(late.closedByServer());

  // Later requests on a kept connection have deadlines of their own.
  within.send("GET /api/tiles HTTP/1.1\r\n");
  s.clock.Advance(std::chrono::milliseconds(9'900));
  within.send("Host: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(within.read().has_value());
  other.send(request("GET", "/api/summary"));
  std::optional<Reply> again = other.read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST_F(WebServerTest, HundredKeepAliveClientsServedAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>(port()));
  // Each connection stays open between its requests, so a server that gave connections a
  // few shared threads would never reach the last ones.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) c->send(request("GET", "/api/summary"));
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      std::optional<Reply> r = (*it)->read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    }
  }
}

TEST_F(WebServerTest, ConnectionsBeyondTheBoundWaitForAPlace) {
  start(ServerLimits{.connections = 2});
  auto a = std::make_unique<Client>(port());
  Client b(port());
  for (Client* c : {a.get(), &b}) {
    c->send(request("GET", "/api/tiles"));
    ASSERT_TRUE(c->read().has_value());
  }
  Client waiting(port());
  waiting.send(request("GET", "/api/tiles"));
  EXPECT_FALSE(waiting.readable(300));
  a.reset();  // a place comes free
  std::optional<Reply> r = waiting.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(WebServerTest, FaultEndsOnlyItsRequestAndConnection) {
  start({}, [](DashServer& server) {
    server.Post("/api/unack",
                [](const httplib::Request&, httplib::Response&, const httplib::ContentReader&) {
                  throw std::runtime_error("broken handler");
                });
  });
  testing::LogCapture log;
  Client c(port());
  c.send(request("POST", "/api/unack", {}, "{}"));
  std::optional<Reply> r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  expectSecurityHeaders(*r);
  c.endSending();
  EXPECT_TRUE(c.closedByServer());
  EXPECT_THAT(log.Finish(), HasSubstr("http: panic serving 127.0.0.1:" + std::to_string(c.port()) +
                                      ": broken handler"));
  EXPECT_EQ(get("/api/tiles").status, 200);
}

TEST_F(WebServerTest, UnreadBodyEndsTheConnectionAfterItsReply) {
  start();
  Client c(port());
  // A view does not read the body a request carries; the bytes must not be taken for the
  // next request.
  c.send(request("POST", "/api/tiles", {}, request("GET", "/api/status?status=bogus")));
  std::optional<Reply> r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  c.endSending();
  EXPECT_TRUE(c.closedByServer());
  // Said once when the client asked for the close as well.
  Reply closing = exchange(request("POST", "/api/tiles", {{"Connection", "close"}}, "x"));
  EXPECT_EQ(closing.all("Connection"), std::vector<std::string>{"close"});
}

// Runs `fn` on a thread alone in a network namespace of its own, with its loopback up, so the
// fixed port is the test's; false when no namespace can be made (not root).
bool inOwnNetwork(const std::function<void()>& fn) {
  bool made = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (ioctl(s.get(), SIOCGIFFLAGS, &lo) != 0) return;
    lo.ifr_flags |= IFF_UP;
    if (ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) return;
    made = true;
    fn();  // threads it starts share the namespace
  }).join();
  return made;
}

TEST(WebServiceTest, RetriesItsPortWhileTakenAndServesOnceFree) {
  testing::CacheFixture f;
  Dashboard dash{f.deps};
  f.s.clock.SetBlockingSleeps(true);  // the retry pause lasts until the stop
  bool ran = inOwnNetwork([&] {
    {
      Result<TcpListener> taken = ListenTcp("127.0.0.1", kWebPort);
      ASSERT_TRUE(taken.has_value());
      testing::LogCapture log;
      std::jthread service([&](std::stop_token st) { WebService(dash, st); });
      ASSERT_TRUE(testing::eventually([&] { return f.s.clock.sleeps() == 1; }));
      service.request_stop();
      service.join();  // the pause ends with the stop
      EXPECT_THAT(log.Finish(), HasSubstr("Can not serve the screen: listen 127.0.0.1:5580: "
                                          "Address already in use , retrying\n"));
    }
    std::jthread service([&](std::stop_token st) { WebService(dash, st); });
    ASSERT_TRUE(testing::eventually(
        [] { return ConnectTcp("127.0.0.1", kWebPort, std::chrono::seconds(1)).has_value(); }));
    Client c(kWebPort);
    c.send(request("GET", "/api/summary"));
    std::optional<Reply> r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(f.s.clock.sleeps(), 1);  // no failure this time
    // A stop ends the service at once, the open keep-alive connection too.
    service.request_stop();
    service.join();
    EXPECT_TRUE(c.closedByServer());
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

}  // namespace
}  // namespace hivrel
