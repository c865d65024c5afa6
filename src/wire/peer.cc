#include "wire/peer.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"
#include "platform/clock.h"
#include "report/codec.h"

namespace hivrel {

Peer::Peer(std::string id, TcpConnection& conn, WireContext& ctx, std::stop_token stop)
    : id_(std::move(id)),
      conn_(conn),
      ctx_(ctx),
      stop_(std::move(stop)),
      read_bounds_{ctx.clock, TimePoint::max(), stop_.fd()},
      write_bounds_{ctx.clock, TimePoint::max(), stop_.fd()},
      reader_(
          [this](char* buf, size_t n) { return ReadWithin(conn_.fd.get(), buf, n, read_bounds_); }),
      writer_([this](std::string_view bytes) {
        size_t sent = 0;
        Result<void> r = WriteWithin(conn_.fd.get(), bytes, write_bounds_, &sent);
        bytes_sent_ += sent;
        return r;
      }) {
  TraceScope trace;
}

void Peer::SetDeadline(std::chrono::seconds from_now) {
  read_bounds_.deadline = write_bounds_.deadline = ctx_.clock.Now() + from_now;
}

void Peer::SetReadDeadline(std::chrono::seconds from_now) {
  read_bounds_.deadline = ctx_.clock.Now() + from_now;
}

void Peer::CloseWrite() { ::shutdown(conn_.fd.get(), SHUT_WR); }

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
  traffic_.sentBytes += z.size();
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
  Reservation reservation(ctx_.budget, static_cast<int64_t>(*n));
  if (!reservation.ok()) {
    msgLine({"Fleet blob budget exhausted, aborting ", label, " from ", RemoteAddr()});
    return std::nullopt;
  }
  BlobBox box = ctx_.blobs.getBlobBox(0);
  if (!ReadGrowing(reader_, *n, ctx_.blobs, box, nullptr)) return std::nullopt;
  traffic_.recvBytes += *n;
  Result<std::string> body = ctx_.codec.DecompressLogged(box.view());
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
  // The end marker is a header too: a stream that is nothing but it still times the round.
  if (h && first_header_at_ == TimePoint{}) first_header_at_ = ctx_.clock.Now();
  return h;
}

Result<void> ReadGrowing(BufferedReader& reader, size_t n, BlobBoxPool& pool, BlobBox& box,
                         Reservation* reservation) {
  size_t have = 0;
  pool.growBlobBox(box, 0);
  while (have < n) {
    // Double what is held, so a large blob costs a few reallocations, never more than it sent.
    size_t step = std::min(n - have, std::max(have, kBlobBoxInitial));
    if (reservation != nullptr && !reservation->Grow(static_cast<int64_t>(step))) {
      return Error("fleet blob budget exhausted", ErrorKind::kRefused);
    }
    pool.growBlobBox(box, have + step);
    if (Result<void> r = reader.ReadFull(box.bytes().data() + have, step); !r) return r;
    have += step;
  }
  return {};
}

}  // namespace hivrel
