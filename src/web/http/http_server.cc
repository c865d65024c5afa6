#include "web/http/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/panic_guard.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"

namespace hivrel {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNoDeadline = TimePoint::max();

// After a reply that leaves request bytes unread, the connection is closed only once the
// client's bytes have stopped coming (or after this long): closing with unread data resets the
// connection, and the client could lose the reply before reading it.
constexpr std::chrono::milliseconds kLinger{500};
constexpr size_t kMaxLingerBytes = 256 * 1024;

// A streamed reply stops once the library finds its listener closed. Our listener is not the
// library's, so the library's slot only says whether the server is open.
constexpr socket_t kOpen = 0;

// What a handler may ask of the connection it runs on.
struct ConnControl {
  bool close = false;
};
thread_local ConnControl* current_conn = nullptr;

// One connection as the HTTP library's stream: buffered reads, each bounded by the read time
// and the header deadline; writes bounded by the write time; every wait ended by the stop.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(TcpConnection& conn, Clock& clock, const ServerLimits& limits, int stop_fd)
      : conn_(conn), clock_(clock), limits_(limits), stop_fd_(stop_fd) {}

  void SetHeaderDeadline(TimePoint t) { header_deadline_ = t; }
  void HeadersDone() { header_deadline_ = kNoDeadline; }
  bool Buffered() const { return off_ < len_; }
  // A read or write failed: the connection cannot carry another request.
  bool Broken() const { return broken_; }

  bool is_readable() const override {
    return Buffered() || AwaitReadable(conn_.fd.get(), readBounds()).has_value();
  }
  // Writes are bounded themselves; a connection is writable until one fails.
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      // The request line and headers are read a byte at a time: fill the buffer instead.
      Result<size_t> got = ReadWithin(conn_.fd.get(), buf_, sizeof buf_, readBounds());
      if (!got) {
        broken_ = true;
        return -1;
      }
      off_ = 0;
      len_ = *got;
      if (len_ == 0) return 0;
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    IoBounds bounds{clock_, clock_.Now() + limits_.write, stop_fd_};
    if (!WriteWithin(conn_.fd.get(), std::string_view(ptr, size), bounds, nullptr)) {
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remote.ip;
    port = conn_.remote.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.local.ip;
    port = conn_.local.port;
  }
  // The library asks only to refuse descriptors its select() cannot watch; ours are waited on
  // with poll, whatever their number.
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  IoBounds readBounds() const {
    return IoBounds{clock_, std::min(clock_.Now() + limits_.read, header_deadline_), stop_fd_};
  }

  TcpConnection& conn_;
  Clock& clock_;
  const ServerLimits& limits_;
  int stop_fd_;
  TimePoint header_deadline_ = kNoDeadline;
  bool broken_ = false;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// Stops sending, then reads what the client still sends until it stops, so the reply is read
// before the connection closes.
void lingerClose(TcpConnection& conn, Clock& clock, int stop_fd) {
  shutdown(conn.fd.get(), SHUT_WR);
  IoBounds bounds{clock, clock.Now() + kLinger, stop_fd};
  char buf[4096];
  for (size_t total = 0; total < kMaxLingerBytes;) {
    Result<size_t> got = ReadWithin(conn.fd.get(), buf, sizeof buf, bounds);
    if (!got || *got == 0) return;
    total += *got;
  }
}

}  // namespace

DashServer::DashServer(Clock& clock, ServerLimits limits) : clock_(clock), limits_(limits) {
  svr_sock_ = kOpen;
}

void DashServer::ServeConnection(TcpConnection& conn, TimePoint accepted, int stop_fd) {
  ConnStream strm(conn, clock_, limits_, stop_fd);
  ConnControl control;
  current_conn = &control;
  strm.SetHeaderDeadline(accepted + limits_.header);
  for (;;) {
    bool client_closes = false;
    bool ok = process_request(strm, false, client_closes,
                              [&strm](httplib::Request&) { strm.HeadersDone(); });
    if (ok && control.close) {
      lingerClose(conn, clock_, stop_fd);
      break;
    }
    if (!ok || client_closes || strm.Broken()) break;
    if (!strm.Buffered() &&
        !AwaitReadable(conn.fd.get(), {clock_, clock_.Now() + limits_.idle, stop_fd})) {
      break;
    }
    strm.SetHeaderDeadline(clock_.Now() + limits_.header);
  }
  current_conn = nullptr;
}

Result<void> DashServer::Serve(const TcpListener& listener, std::stop_token stop) {
  TraceScope trace;
  // Beyond the bound, connections wait in the backlog until one ends; they all end with the
  // server, at the caller's stop or when accepting fails.
  svr_sock_ = kOpen;
  return ServeConnections(
      std::span<const TcpListener>(&listener, 1), slots_, clock_, stop,
      ServeRules{.label = "web connection",
                 .when_full = WhenFull::kWaitInBacklog,
                 .on_accept_error = OnAcceptError::kEnd,
                 .before_join = [this] { svr_sock_ = INVALID_SOCKET; }},
      [this](ServedConnection& c) { ServeConnection(c.conn, c.accepted, c.stop_fd); });
}

void closeAfterReply(httplib::Response& res) {
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  if (current_conn != nullptr) current_conn->close = true;
}

}  // namespace hivrel
