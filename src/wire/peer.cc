/*
 * Implements Peer's buffered I/O, deadlines, first-frame pacing and framed compressed messages.
 * The constructor binds the reader to ReadWithin and the writer to WriteWithin on the connection's
 * descriptor, each checked against its own IoBounds (clock, deadline, stop descriptor); the writer
 * also counts bytes that reached the socket. SetDeadline, SetReadDeadline and the pacing methods
 * only move those deadlines, which every later read or write obeys. A frame is a uvarint length
 * followed by the compressed bytes, read through ReadGrowing so memory and budget grow only as
 * bytes arrive.
 */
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
      reader_([this](char* buf, size_t n) {
        // Every refill of the buffered reader passes through here, so pacing counts raw socket
        // bytes, including any read ahead of what the caller asked for.
        Result<size_t> got = ReadWithin(conn_.fd.get(), buf, n, read_bounds_);
        if (got && pace_.count() > 0) notePaced(*got);
        return got;
      }),
      writer_([this](std::string_view bytes) {
        size_t sent = 0;
        Result<void> r = WriteWithin(conn_.fd.get(), bytes, write_bounds_, &sent);
        // Counted even when the write fails, so BytesSent can report a partial write.
        bytes_sent_ += sent;
        return r;
      }) {
  TraceScope trace;
}

void Peer::SetDeadline(std::chrono::seconds from_now) {
  // deadline_ keeps the session deadline, which is where the read deadline returns when a pace
  // ends.
  deadline_ = read_bounds_.deadline = write_bounds_.deadline = ctx_.clock.Now() + from_now;
}

void Peer::SetReadDeadline(std::chrono::seconds from_now) {
  // Only the read side moves and deadline_ stays as it was, so ending a pace later restores the
  // session deadline and not this one.
  read_bounds_.deadline = ctx_.clock.Now() + from_now;
}

void Peer::AwaitFirstFrame(std::chrono::seconds pace) {
  pace_ = pace;
  paced_ = 0;
  // The pace never reaches past the session deadline; with 300 s left and a 10 s pace, the first
  // bytes must come within 10 s.
  read_bounds_.deadline = std::min(deadline_, ctx_.clock.Now() + pace);
}

void Peer::notePaced(size_t n) {
  paced_ += n;
  if (paced_ < kFramePacePiece) return;
  // Each full piece renews the pace window, and the remainder carries over: 40,000 bytes renew it
  // once and leave 7,232 toward the next piece.
  paced_ %= kFramePacePiece;
  read_bounds_.deadline = std::min(deadline_, ctx_.clock.Now() + pace_);
}

void Peer::endPace() {
  // Nothing is undone unless a pace is running, so an ordinary frame leaves the read deadline
  // alone.
  if (pace_.count() == 0) return;
  pace_ = std::chrono::seconds(0);
  read_bounds_.deadline = deadline_;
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
  // The limit applies to the compressed size, the same limit readCompressed applies to incoming
  // lengths.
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
  // Only the compressed bytes are counted, not the length prefix.
  traffic_.sentBytes += z.size();
  return 0;
}

std::optional<std::string> Peer::readCompressed(std::string_view label) {
  // A first frame's pace ends with the frame, however it ends.
  struct EndPace {
    Peer& peer;
    ~EndPace() { peer.endPace(); }
  } end_pace{*this};
  Result<uint64_t> n = readUvarint(reader_);
  if (!n) {
    DebugLine({"Invalid ", label, " blob prefix from ", RemoteAddr(), ": ", n.error()});
    return std::nullopt;
  }
  // A zero length is refused; an empty body still travels as a nonzero compressed blob.
  if (*n == 0 || *n > maxFrameSize) {
    DebugLine({"Invalid ", label, " blob size ", *n, " from ", RemoteAddr()});
    return std::nullopt;
  }
  Reservation reservation(ctx_.budget, RemoteIP());
  BlobBox box = ctx_.blobs.getBlobBox(0);
  if (Result<void> r = ReadGrowing(reader_, *n, ctx_.blobs, box, &reservation); !r) {
    if (r.error().Is(ErrorKind::kRefused)) {
      msgLine({BudgetRefusalText(reservation.refusal()), label, " from ", RemoteAddr()});
    } else {
      DebugLine({"Invalid ", label, " blob from ", RemoteAddr(), ": ", r.error()});
    }
    return std::nullopt;
  }
  // Counted once the whole frame is in and before decoding, so frames that fail to decode still
  // count.
  traffic_.recvBytes += *n;
  // Decoded without the codec's own line, so the one written here can name the peer: a node
  // on another network key sends every frame with the wrong tag.
  Result<std::string> body = ctx_.codec.ProbeErr(box.view());
  if (!body) {
    // frame_log limits this line per remote IP, once per kFrameLogInterval.
    if (ctx_.frame_log.Allow(RemoteIP(), ctx_.clock.Now())) {
      msgLine({"Error decompressing", label, "blob from", RemoteAddr() + ":", body.error()});
    }
    return std::nullopt;
  }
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
    // A piece at a time: the box grows as strings do (doubling its capacity), and the
    // reservation only by bytes that came.
    size_t piece = std::min(n - have, kBlobBoxInitial);
    pool.growBlobBox(box, have + piece);
    if (Result<void> r = reader.ReadFull(box.bytes().data() + have, piece); !r) return r;
    have += piece;
    // The charge rises only after a piece is fully read, so a stream cut mid-piece holds nothing
    // for that piece.
    if (reservation != nullptr && !reservation->GrowTo(static_cast<int64_t>(have))) {
      return Error("blob budget exhausted", ErrorKind::kRefused);
    }
  }
  return {};
}

}  // namespace hivrel
