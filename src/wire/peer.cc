#include "wire/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "report/codec.h"

namespace hivrel {
namespace {

constexpr std::string_view kTimeout = "i/o timeout";

// Milliseconds left until `deadline` for poll: -1 for none, 0 when it has passed.
int pollTimeout(Peer::TimePoint deadline) {
  if (deadline == Peer::TimePoint::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> await(int fd, short events, Peer::TimePoint deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != Peer::TimePoint::max()) return Error(std::string(kTimeout));
    int r = poll(&p, 1, timeout);
    if (r > 0) return {};
    if (r == 0) return Error(std::string(kTimeout));
    if (errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace

Peer::Peer(std::string id, TcpConnection& conn, WireContext& ctx)
    : id_(std::move(id)),
      conn_(conn),
      ctx_(ctx),
      reader_([this](char* buf, size_t n) { return readSome(buf, n); }),
      writer_([this](std::string_view bytes) { return writeAll(bytes); }) {
  TraceScope trace;
}

void Peer::SetDeadline(std::chrono::seconds from_now) {
  read_deadline_ = write_deadline_ = std::chrono::steady_clock::now() + from_now;
}

void Peer::SetReadDeadline(std::chrono::seconds from_now) {
  read_deadline_ = std::chrono::steady_clock::now() + from_now;
}

void Peer::ClearDeadline() { read_deadline_ = write_deadline_ = TimePoint::max(); }

Result<size_t> Peer::readSome(char* buf, size_t n) {
  for (;;) {
    if (Result<void> ready = await(conn_.fd.get(), POLLIN, read_deadline_); !ready)
      return ready.error();
    ssize_t got = ::read(conn_.fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR && errno != EAGAIN)
      return Error(std::string("read: ") + std::strerror(errno));
  }
}

Result<void> Peer::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (Result<void> ready = await(conn_.fd.get(), POLLOUT, write_deadline_); !ready) return ready;
    ssize_t sent = ::send(conn_.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

KeySet& Peer::take(std::unique_ptr<KeySet>& set) {
  if (!set) set = ctx_.sets.Take();
  return *set;
}

void Peer::Release() {
  ctx_.sets.Return(std::move(gethosts_));
  ctx_.sets.Return(std::move(sendhosts_));
  ctx_.sets.Return(std::move(seen_hosts_));
}

int Peer::sendCompressed(std::string_view body, std::string_view label) {
  Zblob z = ctx_.codec.Compress(body);
  if (z.size() > maxFrameSize) {
    DebugLine({label, " blob too large from ", RemoteAddr()});
    return 1;
  }
  Result<void> w = writeUvarint(writer_, z.size());
  if (w) w = writer_.Write(z.Bytes());
  if (w) w = writer_.Flush();
  if (!w) {
    DebugLine({label, " write error to ", RemoteAddr(), ": ", w.error()});
    return 1;
  }
  sentBytes += z.size();
  return 0;
}

std::optional<std::string> Peer::readCompressed(std::string_view label) {
  Result<uint64_t> n = readUvarint(reader_);
  if (!n) {
    DebugLine({"Invalid ", label, " blob prefix from ", RemoteAddr(), ": ", n.error()});
    return std::nullopt;
  }
  if (*n == 0 || *n > maxFrameSize) {
    DebugLine({"Invalid ", label, " blob size ", *n, " from ", RemoteAddr()});
    return std::nullopt;
  }
  std::string buf = ctx_.blobs.getBlobBox(*n);
  Reservation reservation(ctx_.budget, static_cast<int64_t>(*n));
  if (!reservation.ok()) {
    msgLine({"Fleet blob budget exhausted, aborting ", label, " from ", RemoteAddr()});
    ctx_.blobs.putBlobBox(std::move(buf));
    return std::nullopt;
  }
  Result<void> read = reader_.ReadFull(buf.data(), *n);
  if (!read) {
    ctx_.blobs.putBlobBox(std::move(buf));
    return std::nullopt;
  }
  recvBytes += *n;
  Result<std::string> body = ctx_.codec.DecompressLogged(buf);
  ctx_.blobs.putBlobBox(std::move(buf));
  if (!body) return std::nullopt;
  return std::move(*body);
}

void Peer::endAndFlush() {
  if (Result<void> w = writer_.Write(kEndMarker); !w) {
    DebugLine({"endAndFlush write error: ", w.error()});
  } else if (Result<void> f = writer_.Flush(); !f) {
    DebugLine({"endAndFlush flush error: ", f.error()});
  }
}

Result<EntryHeader> Peer::readEntryHeader() {
  Result<EntryHeader> h = hivrel::readEntryHeader(reader_);
  if (!h && h.error().Is(ErrorKind::kInvalidInput)) {
    DebugLine({"Invalid entry header from ", RemoteAddr()});
  }
  if (h && !h->is_end && first_header_at_ == TimePoint{}) {
    first_header_at_ = std::chrono::steady_clock::now();
  }
  return h;
}

}  // namespace hivrel
