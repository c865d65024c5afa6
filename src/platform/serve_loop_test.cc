#include "platform/serve_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/deadline_io.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace hivrel {
namespace {

using std::chrono::seconds;
using testing::eventually;

// One listener with one slot; each session echoes what its client sends until the client
// closes.
class ServeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TcpListener> l = ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
  }

  void serve(ServeRules rules) {
    loop = std::jthread([this, rules](std::stop_token st) {
      outcome = ServeConnections(std::span<const TcpListener>(&listener, 1), slots, clock, st,
                                 rules, [this](ServedConnection& s) { echo(s); });
      ended = true;
    });
  }

  void echo(ServedConnection& s) {
    ++sessions;
    const IoBounds bounds{.clock = clock, .stop_fd = s.stop_fd};
    char buf[64];
    for (;;) {
      Result<size_t> n = ReadWithin(s.conn.fd.get(), buf, sizeof buf, bounds);
      if (!n || *n == 0) return;
      if (!WriteWithin(s.conn.fd.get(), std::string_view(buf, *n), bounds, nullptr)) return;
    }
  }

  TcpConnection connect() {
    Result<TcpConnection> c = ConnectTcp("127.0.0.1", listener.local.port, seconds(3));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return std::move(*c);
  }

  // Sends one byte and reads it back (the client's socket does not block: the waits are
  // bounded by the fake clock, so only by the connection's end).
  Result<void> echoed(TcpConnection& c) {
    const IoBounds bounds{.clock = clock};
    if (Result<void> r = WriteWithin(c.fd.get(), "x", bounds, nullptr); !r) return r;
    char got = 0;
    Result<size_t> n = ReadWithin(c.fd.get(), &got, 1, bounds);
    if (!n) return n.error();
    if (*n != 1 || got != 'x') return Error("not echoed");
    return {};
  }
  bool roundTrip(TcpConnection& c) { return echoed(c).has_value(); }

  testing::FakeClock clock;
  SessionSlots slots{1};
  TcpListener listener;
  std::atomic<int> sessions{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> closed{false};  // set by before_join
  Result<void> outcome;
  std::jthread loop;
};

TEST_F(ServeLoopTest, BeyondTheSlotsAConnectionIsReset) {
  serve({.label = "test session", .when_full = WhenFull::kReset});
  TcpConnection first = connect();
  ASSERT_TRUE(roundTrip(first));
  // The reset may come while the client still completes its connect, or at its first read.
  Result<TcpConnection> second = ConnectTcp("127.0.0.1", listener.local.port, seconds(3));
  EXPECT_FALSE(second && echoed(*second));
  EXPECT_EQ(sessions.load(), 1);
  first = TcpConnection();
  ASSERT_TRUE(eventually([&] { return slots.AnyFree(); }));
  TcpConnection third = connect();
  EXPECT_TRUE(roundTrip(third));
  EXPECT_EQ(sessions.load(), 2);
}

TEST_F(ServeLoopTest, BeyondTheSlotsAConnectionWaitsInTheBacklogUntilASessionEnds) {
  serve({.label = "test session", .when_full = WhenFull::kWaitInBacklog});
  TcpConnection first = connect();
  ASSERT_TRUE(roundTrip(first));
  TcpConnection second = connect();
  ASSERT_TRUE(WriteWithin(second.fd.get(), "x", {.clock = clock}, nullptr));
  EXPECT_EQ(sessions.load(), 1);
  first = TcpConnection();  // its session ends and gives the slot back
  char got = 0;
  Result<size_t> n = ReadWithin(second.fd.get(), &got, 1, {.clock = clock});
  EXPECT_EQ(n.value_or(0), 1u);  // served, not reset
  EXPECT_EQ(sessions.load(), 2);
}

TEST_F(ServeLoopTest, TheStopEndsTheSessionsWaitsAndJoinsThem) {
  serve({.label = "test session"});
  TcpConnection held = connect();
  ASSERT_TRUE(roundTrip(held));
  loop.request_stop();
  loop.join();  // the session waits for its client's next byte: only the stop ends it
  EXPECT_TRUE(outcome.has_value());
  EXPECT_TRUE(SessionSlot::TryTake(slots).has_value());  // given back
}

TEST_F(ServeLoopTest, AFailedAcceptEndsTheLoopOrIsLoggedAndRetried) {
  clock.SetBlockingSleeps(true);
  {
    testing::LogCapture log;
    serve({.label = "test session", .accept_error = "Could not accept test connections "});
    TcpConnection held = connect();
    ASSERT_TRUE(roundTrip(held));
    ASSERT_EQ(shutdown(listener.fd.get(), SHUT_RDWR), 0);  // accept now fails
    ASSERT_TRUE(eventually([&] { return clock.sleeps() >= 1; }));
    EXPECT_FALSE(ended.load());
    EXPECT_TRUE(roundTrip(held));  // the session goes on
    loop = {};
    const std::string out = log.Finish();
    EXPECT_NE(out.find("Could not accept test connections"), std::string::npos) << out;
    EXPECT_NE(out.find(": Invalid argument"), std::string::npos) << out;
  }
  SetUp();
  ended = false;
  serve({.label = "test session", .on_accept_error = OnAcceptError::kEnd, .before_join = [this] {
           closed = true;
         }});
  TcpConnection held = connect();
  ASSERT_TRUE(roundTrip(held));
  ASSERT_EQ(shutdown(listener.fd.get(), SHUT_RDWR), 0);
  loop.join();  // ends by itself, and its session with it
  EXPECT_TRUE(closed.load());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().message().starts_with("accept ")) << outcome.error().message();
  EXPECT_TRUE(outcome.error().message().ends_with(": Invalid argument"));
}

}  // namespace
}  // namespace hivrel
