/*
 * Tests the TCP socket layer and the deadline-bounded reads and writes of deadline_io.h on
 * loopback. A listener asks for port 0 and reports the port it was given, a client connects to
 * that port, and the two ends are compared address by address. Descriptor flags are read back with
 * fcntl and getsockopt. The waits run on a fake clock, so a deadline of now fails at once, while a
 * stop signal's descriptor is the only thing that can end a wait with no deadline. Error texts are
 * compared word for word, including the address in them.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "testing/fake_clock.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;

// These read the flags back from the kernel; noDelay is false both when the option is off and when
// getsockopt fails.
bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool noDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

TEST(SocketTest, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "5584"), "10.0.0.1:5584");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("web01", "5583"), "web01:5583");
  // An empty host has no ":", so it gets no brackets and the result starts with the colon.
  EXPECT_EQ(JoinHostPort("", "5584"), ":5584");
}

TEST(SocketTest, LoopbackConnectAndAccept) {
  Result<TcpListener> listener = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Port 0 lets the kernel choose a free port, which the listener then reports in local.port.
  ASSERT_NE(listener->local.port, 0);
  EXPECT_EQ(listener->local.ip, "127.0.0.1");

  Result<TcpConnection> out = ConnectTcp("127.0.0.1", listener->local.port, milliseconds(3000));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  Result<TcpConnection> in = listener->Accept();
  ASSERT_TRUE(in.has_value()) << in.error().message();

  EXPECT_EQ(out->remote.ToString(), listener->local.ToString());
  EXPECT_EQ(in->remote.ip, "127.0.0.1");
  EXPECT_EQ(in->remote.port, out->local.port);
  for (int fd : {listener->fd.get(), out->fd.get(), in->fd.get()}) EXPECT_TRUE(closeOnExec(fd));
  for (int fd : {listener->fd.get(), out->fd.get(), in->fd.get()}) EXPECT_TRUE(nonBlocking(fd));
  // Flushed messages leave at once, both ways.
  for (int fd : {out->fd.get(), in->fd.get()}) EXPECT_TRUE(noDelay(fd));

  SystemClock clock;
  IoBounds bounds{clock};
  size_t sent = 0;
  // The last argument receives the count of bytes written, 4 for "ping".
  ASSERT_TRUE(WriteWithin(out->fd.get(), "ping", bounds, &sent).has_value());
  EXPECT_EQ(sent, 4u);
  // Closing the client sends the end of the stream after the data, so the second read below
  // returns 0 at once instead of waiting.
  out->fd.reset();
  // The buffer is larger than the message; only the first *n bytes are compared.
  std::string got(8, '\0');
  Result<size_t> n = ReadWithin(in->fd.get(), got.data(), got.size(), bounds);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(got.substr(0, *n), "ping");
  n = ReadWithin(in->fd.get(), got.data(), got.size(), bounds);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // the end of the stream
}

// A connected pair on loopback, for the waits below.
struct Pair {
  TcpConnection out, in;
};
// The listener is closed on return; the accepted connection stays open because Accept has already
// taken it off the listener.
Pair connectedPair() {
  Result<TcpListener> listener = ListenTcp("127.0.0.1", 0);
  Result<TcpConnection> out = ConnectTcp("127.0.0.1", listener->local.port, milliseconds(3000));
  Result<TcpConnection> in = listener->Accept();
  return {std::move(*out), std::move(*in)};
}

TEST(DeadlineIoTest, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  Pair pair = connectedPair();
  testing::FakeClock clock;
  // The deadline is now: the write goes as far as the socket buffers take it, then fails
  // instead of blocking until the peer reads.
  IoBounds bounds{clock, clock.Now()};
  // 64 MiB is far more than the loopback socket buffers take, so the write has to stop part way,
  // leaving sent strictly between 0 and big.size().
  std::string big(64 << 20, 'x');
  size_t sent = 0;
  Result<void> w = WriteWithin(pair.out.fd.get(), big, bounds, &sent);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrorKind::kDeadline));
  EXPECT_EQ(w.error().message(), "i/o timeout");
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());

  char c;
  // The peer never writes, so a read with the same past deadline finds nothing to read and fails
  // the same way.
  Result<size_t> r = ReadWithin(pair.out.fd.get(), &c, 1, bounds);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
}

TEST(DeadlineIoTest, StopEndsAWaitWithoutDeadline) {
  Pair pair = connectedPair();
  testing::FakeClock clock;
  std::stop_source stop;
  StopSignal signal(stop.get_token());
  ASSERT_GE(signal.fd(), 0);
  // With a deadline of time_point::max only the stop descriptor can end the wait; the stopper
  // thread may request the stop before or during it.
  IoBounds bounds{clock, std::chrono::steady_clock::time_point::max(), signal.fd()};
  std::thread stopper([&] { stop.request_stop(); });
  char c;
  Result<size_t> r = ReadWithin(pair.in.fd.get(), &c, 1, bounds);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kStopped));

  // A stop requested before the wait began is seen too.
  StopSignal late(stop.get_token());
  // The stop is already requested here, so this signal's descriptor is readable from the start and
  // the wait ends at once.
  IoBounds again{clock, std::chrono::steady_clock::time_point::max(), late.fd()};
  EXPECT_TRUE(AwaitReadable(pair.in.fd.get(), again).error().Is(ErrorKind::kStopped));
  // An empty stop_token can never be stopped, so it gets no descriptor.
  EXPECT_EQ(StopSignal(std::stop_token()).fd(), -1);
}

TEST(SocketTest, AllInterfacesListenerReportsIPv4PeersAsIPv4) {
  // An empty ip listens on all interfaces over IPv6; an IPv4 client then arrives as an IPv4-mapped
  // address, which SocketAddress gives as plain IPv4 on both ends.
  Result<TcpListener> listener = ListenTcp("", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  Result<TcpConnection> out = ConnectTcp("127.0.0.1", listener->local.port, milliseconds(3000));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  Result<TcpConnection> in = listener->Accept();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->remote.ip, "127.0.0.1");
  EXPECT_EQ(in->local.ip, "127.0.0.1");
}

TEST(SocketTest, RefusedAndBusyPorts) {
  // A bound socket that does not listen holds a port nobody accepts on.
  UniqueFd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port makes bind choose a free one; with no listen, a connect to it is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);

  Result<TcpConnection> refused = ConnectTcp("127.0.0.1", port, milliseconds(3000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  Result<TcpListener> first = ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  // The port is taken by the first listener, and the error names the address it tried.
  Result<TcpListener> second = ListenTcp("127.0.0.1", first->local.port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen 127.0.0.1:" + std::to_string(first->local.port) + ": Address already in use");

  // ConnectTcp takes address texts only, so a name fails before any connect is tried.
  Result<TcpConnection> bad = ConnectTcp("web01", 5584, milliseconds(3000));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "connect web01:5584: not an address");
}

TEST(SocketTest, UniqueFdClosesAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Only the read end is used; the write end is closed at once.
  close(fds[1]);
  {
    UniqueFd a(fds[0]);
    // The move leaves a holding -1, so a's destructor closes nothing and only b closes the
    // descriptor, once, at the end of the scope.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
  }
  // F_GETFD on a closed descriptor returns -1.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace hivrel
