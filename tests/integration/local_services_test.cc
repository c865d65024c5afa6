// The local get and put services of a real daemon, in a private network namespace with its
// own loopback and host name, driven by the real -put and -get commands and by raw clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "platform/socket.h"
#include "testing/subprocess.h"

namespace hivrel {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Sends `bytes` to 127.0.0.1:port and returns everything the daemon sends back.
std::string exchange(uint16_t port, const std::string& bytes) {
  Result<TcpConnection> c = ConnectTcp("127.0.0.1", port, std::chrono::seconds(3));
  if (!c) return "<no connection>";
  // Sockets are non-blocking: wait for the answer, but never longer than ten seconds.
  SystemClock clock;
  IoBounds bounds{clock, clock.Now() + std::chrono::seconds(10)};
  size_t sent = 0;
  (void)WriteWithin(c->fd.get(), bytes, bounds, &sent);
  shutdown(c->fd.get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = ReadWithin(c->fd.get(), buf, sizeof buf, bounds);
    if (!n || *n == 0) return out;  // the end of the stream, or a reset
    out.append(buf, *n);
  }
}

class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespacesAvailable()) GTEST_SKIP() << "needs root, unshare, nsenter and ip";
  }
  testing::TempDir dir_;
};

TEST_F(LocalServicesTest, PutThenGet) {
  Daemon d({"-get-server"});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.awaitPort(5582));
  ASSERT_TRUE(d.awaitPort(5581));
  std::string first =
      dir_.write("first", "web01\t1\tdisk\t 91% \ndb07\t0\tbackup\tok\nshort\tline\n");
  ProcessResult put = d.client({"-put", first});
  EXPECT_EQ(put.exit_status, 0) << put.err;
  ProcessResult get = d.client({"-get", "eb"});  // unanchored: matches web01
  EXPECT_EQ(get.exit_status, 0) << get.err;
  EXPECT_EQ(get.out, "web01\t1\tdisk\t91%\ndb07\t0\tbackup\tok\n");

  // A second put in the same second replaces the first.
  std::string second = dir_.write("second", "web01\t2\tdisk\t99%\n");
  ASSERT_EQ(d.client({"-put", second}).exit_status, 0);
  EXPECT_EQ(d.client({"-get", "web01"}).out, "web01\t2\tdisk\t99%\n");

  for (const char* none : {"^web$", "nothing-matches"}) {
    ProcessResult r = d.client({"-get", none});
    EXPECT_EQ(r.exit_status, 0) << none;
    EXPECT_EQ(r.out, "") << none;
  }
}

TEST_F(LocalServicesTest, BadUploadsStoreNothing) {
  Daemon d({"-get-server"});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.awaitPort(5582));
  ASSERT_EQ(d.client({"-put", dir_.write("good", "web01\t0\tdisk\tok\n")}).exit_status, 0);

  std::string other_key = dir_.write("other.key", std::string(64, 'e') + "\n");
  ProcessResult foreign = d.client({"-put", dir_.write("foreign", "web01\t2\tdisk\tforged\n")},
                                   {{"HIVREL_NETWORK_KEY_FILE", other_key}});
  EXPECT_EQ(foreign.exit_status, 0);  // the upload itself went through; the daemon refuses it
  d.inNamespace([&] {
    EXPECT_EQ(exchange(5582, std::string("0\n")), "");
    EXPECT_EQ(exchange(5582, "104857601\n"), "");
    EXPECT_EQ(exchange(5582, "1000\nonly a few bytes"), "");
    EXPECT_EQ(exchange(5582, "x\x1b[2J\r\n"), "");
  });
  for (const char* line :
       {"Invalid blob signature from 127.0.0.1:", "Invalid blob size  0  from  127.0.0.1:",
        "Invalid blob size  104857601  from  127.0.0.1:", "Failed to read blob  unexpected EOF",
        // Bytes from outside reach the log quoted, escapes and all.
        R"(Failed to get blobsize  0  from  "x\x1b[2J\r")"}) {
    std::string log = d.log(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  ProcessResult get = d.client({"-get", "web01"});
  EXPECT_EQ(get.out, "web01\t0\tdisk\tok\n");
}

TEST_F(LocalServicesTest, PutRefusesWhatCannotBeUploaded) {
  Daemon d({});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.awaitPort(5582));
  ProcessResult dir = d.client({"-put", "/tmp"});
  EXPECT_EQ(dir.exit_status, 1);
  EXPECT_NE(dir.err.find("Can not read file  /tmp Is a directory"), std::string::npos) << dir.err;

  // An empty file sends nothing at all: the daemon logs nothing for it. (The probe of awaitPort
  // was a connection without a word, which the daemon does log, once.)
  auto silent = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Could not get blobsize", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  size_t before = silent(d.log("Could not get blobsize"));
  ProcessResult empty = d.client({"-put", dir_.write("empty", "")});
  EXPECT_EQ(empty.exit_status, 0) << empty.err;
  d.inNamespace([&] { exchange(5582, "x\n"); });
  std::string log = d.log("Failed to get blobsize");
  EXPECT_EQ(silent(log), before) << log;

  // More report text than the daemon decodes is refused before it is sent.
  std::string big;
  std::string line = "web01\t0\tdisk\t" + std::string(100, 'v') + "\n";
  while (big.size() <= (64u << 20)) big += line;
  ProcessResult huge = d.client({"-put", dir_.write("huge", big)});
  EXPECT_EQ(huge.exit_status, 1);
  EXPECT_NE(huge.err.find("Report too large: " + std::to_string(big.size()) +
                          " bytes of report text, the limit is 67108864 bytes"),
            std::string::npos)
      << huge.err.substr(0, 300);
}

TEST_F(LocalServicesTest, TheThirtyThirdSessionIsClosedUnanswered) {
  Daemon d({"-get-server"});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.awaitPort(5581));
  ASSERT_EQ(d.client({"-put", dir_.write("r", "web01\t0\tdisk\tok\n")}).exit_status, 0);
  d.inNamespace([&] {
    // 32 get sessions that never send their pattern hold every slot.
    std::vector<TcpConnection> held;
    for (int i = 0; i < 32; ++i) {
      Result<TcpConnection> c = ConnectTcp("127.0.0.1", 5581, std::chrono::seconds(3));
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
    // Once the daemon has accepted all 32, a further session is reset unanswered.
    auto until = [](const std::function<bool()>& done) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done())
        if (std::chrono::steady_clock::now() > give_up) return false;
      return true;
    };
    EXPECT_TRUE(until([] { return exchange(5581, "web\n").empty(); }));
    held.pop_back();
    // A slot is free again once the daemon has seen the close.
    EXPECT_TRUE(until([] { return !exchange(5581, "web\n").empty(); }));
  });
}

TEST_F(LocalServicesTest, ServicesOffOrPatternInvalid) {
  Daemon d({"-put-server=false"});
  ASSERT_TRUE(d.started());
  ProcessResult put = d.client({"-put", dir_.write("r", "web01\t0\tdisk\tok\n")});
  EXPECT_EQ(put.exit_status, 1);
  EXPECT_NE(put.err.find("restart the daemon with -put-server (or HIVREL_PUT_SERVER=1)"),
            std::string::npos)
      << put.err;
  ProcessResult get = d.client({"-get", "web"});
  EXPECT_EQ(get.exit_status, 1);
  EXPECT_NE(
      get.err.find("Could not reach the local daemon on localhost: 5581  (is hivrel running?)"),
      std::string::npos)
      << get.err;
  ProcessResult bad = d.client({"-get", "[unclosed"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("Invalid host regex: "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("Could not"), std::string::npos) << bad.err;  // never connected
  EXPECT_NE(d.log("Put service disabled").find("Put service disabled on localhost:5582"),
            std::string::npos);
}

}  // namespace
}  // namespace hivrel
