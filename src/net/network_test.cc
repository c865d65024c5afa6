// Dial and Listen against real loopback sockets, with a fake clock, resolver and random source
// so pauses, elapsed times and cache ages are exact.
#include "net/network.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_resolver.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback port that refuses connections: bound, never listening, held for the test.
struct RefusedPort {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  RefusedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    ASSERT_NE(refused_.port, 0);
    resolver_.SetAddresses("web01", {"127.0.0.1"});
    resolver_.SetAddresses("db01", {"127.0.0.1"});
  }

  // Dials host on the listening port and accepts the connection; the resolver's last question.
  std::string dialOK(const std::string& host) {
    Result<DialResult> r = net_.Dial(stop_.get_token(), host, listener_.local.port);
    EXPECT_TRUE(r.has_value()) << host << ": " << (r.has_value() ? "" : r.error().message());
    if (r.has_value()) {
      EXPECT_TRUE(listener_.Accept().has_value());
    }
    return resolver_.resolved().back();
  }

  testing::FakeClock clock_;
  testing::FakeResolver resolver_;
  testing::FakeRandom random_{{1499, 800}};
  Network net_{clock_, resolver_, random_,
               [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); }};
  std::stop_source stop_;
  TcpListener listener_;
  RefusedPort refused_;
};

TEST_F(NetworkTest, DialReachesListenerAndPrefersIPv4) {
  // ::1 first in the answer: dialling it would be refused, since only 127.0.0.1 listens.
  resolver_.SetAddresses("web01", {"::1", "127.0.0.1"});
  Result<DialResult> r = net_.Dial(stop_.get_token(), "web01", listener_.local.port);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Result<TcpConnection> in = listener_.Accept();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(r->conn.remote.ToString(), listener_.local.ToString());
  EXPECT_EQ(in->remote.port, r->conn.local.port);
  EXPECT_EQ(r->connect_time.count(), 0);  // the fake clock stood still
  EXPECT_EQ(clock_.sleeps(), 0);
  EXPECT_TRUE(random_.bounds().empty());
}

TEST_F(NetworkTest, ForwardCacheIsUsedUntilASweepDropsIt) {
  EXPECT_EQ(dialOK("web01"), "web01");  // first use sweeps the empty cache
  clock_.Advance(seconds(3100));
  EXPECT_EQ(dialOK("db01"), "db01");  // sweeps; web01 is 3100 s old and stays
  clock_.Advance(seconds(501));
  // web01 is now 3601 s old, but no sweep is due for another 99 s: the address is reused.
  EXPECT_EQ(dialOK("web01"), "127.0.0.1");
  clock_.Advance(seconds(3600));
  EXPECT_EQ(dialOK("web01"), "127.0.0.1");  // swept at exactly 3600 s of age: kept
  clock_.Advance(seconds(3601));
  EXPECT_EQ(dialOK("web01"), "web01");  // swept at 3601 s: resolved afresh
}

TEST_F(NetworkTest, ThreeRefusedAttemptsLogElapsedAndForgetAddress) {
  EXPECT_EQ(dialOK("web01"), "web01");
  testing::LogCapture log;
  Result<DialResult> r = net_.Dial(stop_.get_token(), "web01", refused_.port);
  std::string port = std::to_string(refused_.port);
  std::string error = "connect 127.0.0.1:" + port + ": Connection refused";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), error);
  EXPECT_EQ(log.Finish(),
            "Could not connect to  web01 : " + port + "  after  2.3s :  " + error + "\n");
  EXPECT_EQ(clock_.sleeps(), 2);
  EXPECT_EQ(random_.bounds(), (std::vector<int64_t>{1500, 1500}));
  EXPECT_EQ(dialOK("web01"), "web01");  // the failure dropped the remembered address
}

TEST_F(NetworkTest, ElapsedShowsOneDecimal) {
  struct Case {
    std::vector<int64_t> draws;
    const char* elapsed;
  } cases[] = {{{0, 0}, "0.0s"}, {{1449, 0}, "1.4s"}, {{1499, 1499}, "3.0s"}};
  for (const Case& c : cases) {
    testing::FakeRandom random(c.draws);
    Network net(clock_, resolver_, random);
    testing::LogCapture log;
    EXPECT_FALSE(net.Dial(stop_.get_token(), "127.0.0.1", refused_.port).has_value());
    EXPECT_NE(log.Finish().find(std::string("  after  ") + c.elapsed + " :  "), std::string::npos)
        << c.elapsed;
  }
}

TEST_F(NetworkTest, UnresolvableHostFailsSilently) {
  testing::LogCapture log;
  Result<DialResult> r = net_.Dial(stop_.get_token(), "ghost", listener_.local.port);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup ghost: no such host");
  EXPECT_EQ(log.Finish(), "");
  EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(NetworkTest, StopEndsTheRetryPause) {
  stop_.request_stop();
  testing::LogCapture log;
  Result<DialResult> r = net_.Dial(stop_.get_token(), "web01", refused_.port);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kStopped);
  EXPECT_EQ(log.Finish(), "");
}

// Records each pause and stops the caller at the ninth.
class StoppingClock final : public Clock {
 public:
  explicit StoppingClock(std::stop_source& stop) : stop_(stop) {}
  int64_t UnixSeconds() override { return 0; }
  std::chrono::steady_clock::time_point Now() override { return {}; }
  bool SleepFor(milliseconds d, std::stop_token) override {
    pauses.push_back(std::chrono::duration_cast<seconds>(d).count());
    if (pauses.size() < 9) return true;
    stop_.request_stop();
    return false;
  }
  std::vector<int64_t> pauses;

 private:
  std::stop_source& stop_;
};

TEST_F(NetworkTest, ListenRetriesWithDoublingPause) {
  StoppingClock clock(stop_);
  Network net(clock, resolver_, random_);
  testing::LogCapture log;
  Result<TcpListener> busy = net.Listen(stop_.get_token(), "127.0.0.1", listener_.local.port);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), kStopped);
  EXPECT_EQ(clock.pauses, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  std::string line =
      "Could not listen on port  " + std::to_string(listener_.local.port) + " , retrying\n";
  std::string want;
  for (int i = 0; i < 9; ++i) want += line;
  EXPECT_EQ(log.Finish(), want);
}

TEST_F(NetworkTest, ListenOnLoopbackAndAllInterfaces) {
  for (const char* host : {"127.0.0.1", "", "web01"}) {
    Result<TcpListener> l = net_.Listen(stop_.get_token(), host, 0);
    ASSERT_TRUE(l.has_value()) << host << ": " << l.error().message();
    ASSERT_NE(l->local.port, 0);
    Result<DialResult> r = net_.Dial(stop_.get_token(), "127.0.0.1", l->local.port);
    ASSERT_TRUE(r.has_value()) << host;
    EXPECT_TRUE(l->Accept().has_value());
  }
}

TEST_F(NetworkTest, ListenAllTakesEveryAddressOfTheHostOnOnePort) {
  // IPv6 loopback is missing on some hosts; then only the IPv4 listener can exist.
  bool has_ipv6 = ListenTcp("::1", 0).has_value();
  resolver_.SetAddresses("localhost", {"127.0.0.1", "::1", "127.0.0.1"});
  Result<std::vector<TcpListener>> all = net_.ListenAll(stop_.get_token(), "localhost", 0);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), has_ipv6 ? 2u : 1u);
  EXPECT_EQ((*all)[0].local.ip, "127.0.0.1");
  if (has_ipv6) {
    EXPECT_EQ((*all)[1].local.ip, "::1");
    EXPECT_EQ((*all)[1].local.port, (*all)[0].local.port);
    EXPECT_TRUE(ConnectTcp("::1", (*all)[0].local.port, std::chrono::seconds(3)).has_value());
  }
}

}  // namespace
}  // namespace hivrel
