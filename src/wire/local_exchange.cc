/*
 * Carries out both ends of the local get and put exchanges over a Peer's buffered reader and
 * writer. GetBlob compiles the client's pattern with RE2 and collects every nonempty stored blob
 * whose key it matches. It removes any dictionary compression and streams each blob as a decimal
 * size line followed by its bytes; GetHosts sends the pattern, reads those pairs back and writes
 * the decompressed text to a sink. PutBlob takes one size-prefixed upload through readUpload,
 * which charges it to the in-flight budget, then verifies, decodes and stores it under the peer's
 * id; Upload is the sending side and waits for the daemon to close.
 */
#include "wire/local_exchange.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "report/codec.h"
#include "store/store.h"

namespace hivrel {

int GetBlob(Peer& peer, Store& store) {
  TraceScope trace;
  std::string partial;
  // On failure, the text left in `partial` is what the log line quotes.
  Result<std::string> pattern = readLine(peer.reader(), &partial);
  if (!pattern) {
    msgLine({"Could not get host from ", QuoteCut(partial)});
    return 1;
  }
  // The length cap is checked before compiling, so an oversized pattern never reaches RE2.
  if (pattern->size() > maxHostPatternLength) {
    msgLine({"Host pattern too long from ", peer.RemoteAddr()});
    return 1;
  }
  RE2::Options options;
  // Compile errors reach the log once, through the msgLine below, and not through RE2's own
  // logging.
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) {
    // RE2's message repeats part of the pattern, so it is outside text too.
    msgLine({"Failed to compile regex ", QuoteCut(*pattern), QuoteCut(re.error())});
    return 1;
  }
  std::vector<Zblob> matches;
  // The callback returns true to keep iterating. Entries with an empty blob are skipped, and
  // PartialMatch finds the pattern anywhere in the key, so "web" matches both "web01" and
  // "oldweb".
  store.forEach(true, [&](std::string_view key, int64_t, const Zblob& z) {
    if (!z.empty() && RE2::PartialMatch(key, re)) matches.push_back(z);
    return true;
  });
  // A client holds no dictionary: what was compressed with one goes out compressed without.
  for (Zblob& z : matches) {
    // When WithoutDictionary yields nothing, the blob goes out as stored.
    if (std::optional<Zblob> plain = peer.ctx().codec.WithoutDictionary(z.Bytes())) {
      z = std::move(*plain);
    }
  }
  BufferedWriter& w = peer.writer();
  for (const Zblob& z : matches) {
    // Each record is the byte count in decimal, a newline, then exactly that many bytes; a
    // 120-byte blob goes out as "120\n" followed by its 120 bytes.
    Result<void> r = w.Write(std::to_string(z.size()) + "\n");
    if (r) r = w.Write(z.Bytes());
    if (!r) {
      msgLine({"Failed to write to peer ", peer.RemoteAddr()});
      // A failed write ends the loop, and the result returned then rests on the flush below.
      break;
    }
  }
  if (Result<void> f = w.Flush(); !f) {
    msgLine({"Failed to flush to peer ", peer.RemoteAddr(), ": ", f.error()});
    return 1;
  }
  return 0;
}

namespace {

// The upload's blob, read as it arrives and charged to the in-flight budget; empty on failure.
std::optional<BlobBox> readUpload(Peer& peer) {
  std::string partial;
  Result<std::string> line = readLine(peer.reader(), &partial);
  if (!line) {
    msgLine({"Could not get blobsize from ", QuoteCut(partial)});
    return std::nullopt;
  }
  std::optional<int64_t> size = ParseInt64(*line);
  if (!size) {
    msgLine({"Failed to get blobsize ", 0, " from ", QuoteCut(*line)});
    return std::nullopt;
  }
  // Only sizes from 1 to maxEntrySize pass; zero, negative or larger sizes end the upload before
  // any buffer or budget is touched.
  if (*size < 1 || *size > static_cast<int64_t>(maxEntrySize)) {
    msgLine({"Invalid blob size ", *size, " from ", peer.RemoteAddr()});
    return std::nullopt;
  }
  BlobBoxPool& pool = peer.ctx().blobs;
  BlobBox box = pool.getBlobBox(0);
  // The charge is tied to the remote IP and held only while this function runs, so the in-flight
  // budget covers the upload just while its bytes are being read.
  Reservation reservation(peer.ctx().budget, peer.RemoteIP());
  Result<void> r = ReadGrowing(peer.reader(), static_cast<size_t>(*size), pool, box, &reservation);
  // A budget refusal gets a line naming the limit that refused; any other read failure, such as
  // end of stream or a deadline, falls to the generic line below.
  if (!r && r.error().Is(ErrorKind::kRefused)) {
    msgLine({std::string(BudgetRefusalText(reservation.refusal())) + "put blob from ",
             peer.RemoteAddr()});
    return std::nullopt;
  }
  if (!r) {
    msgLine({"Failed to read blob ", r.error()});
    return std::nullopt;
  }
  return box;
}

}  // namespace

void PutBlob(Peer& peer, Store& store, int64_t now) {
  TraceScope trace;
  // Nothing is written back to the client on any path; it learns the outcome only from how the
  // connection closes.
  std::optional<BlobBox> blob = readUpload(peer);
  if (!blob) return;
  // Take the end marker too, so the close that follows is an orderly one: the client reads a
  // reset as an upload that was not taken.
  peer.SetReadDeadline(kPutEndMarkerWait);
  (void)peer.readEntryHeader();

  // One tag check and one decode: the store takes the decoded report with the blob.
  Codec& codec = peer.ctx().codec;
  if (!codec.Verify(blob->view())) {
    msgLine({"Invalid blob signature from", peer.RemoteAddr()});
    return;
  }
  Result<std::string> text = codec.DecodeVerified(blob->view());
  // An empty decoded text counts as a decode failure, so no empty report is stored.
  if (!text || text->empty()) {
    msgLine({"Undecodable blob in put from", peer.RemoteAddr()});
    return;
  }
  Report report = Report::parse({*text});
  // Both the arrival time and the entry are recorded under the peer's id.
  store.ReportArrival(peer.id(), now);
  // The store receives the signed blob as uploaded, alongside the report parsed from its text.
  store.StoreMonotonic(peer.id(), Zblob(blob->view()), &report);
}

int GetHosts(Peer& peer, std::string_view pattern, const ByteSink& out) {
  TraceScope trace;
  // The pattern goes out as one line and is flushed before any reading starts.
  if (Result<void> w = peer.writer().Write(std::string(pattern) + "\n"); !w) {
    msgLine({"Could not get hosts matching ", pattern});
    return 1;
  }
  if (Result<void> f = peer.writer().Flush(); !f) {
    msgLine({"Could not flush to ", peer.RemoteAddr(), ": ", f.error()});
    return 1;
  }
  BufferedWriter stdout_writer(out);
  // Whatever reached stdout_writer is flushed on every return path, errors included; a failure of
  // that last flush is ignored.
  struct FlushOnExit {
    BufferedWriter& w;
    ~FlushOnExit() { (void)w.Flush(); }
  } flush_on_exit{stdout_writer};

  int64_t records = 0;
  uint64_t total = 0;
  BlobBoxPool& pool = peer.ctx().blobs;
  for (;;) {
    Result<std::string> line = readLine(peer.reader());
    if (!line) {
      // End of stream is the normal finish: the daemon closes after its last record.
      if (line.error().Is(ErrorKind::kEndOfStream)) return 0;
      msgLine({"Can not get data", line.error()});
      return 1;
    }
    std::vector<std::string_view> fields = Fields(*line);
    // Blank lines are skipped, and only the first field of a size line is used.
    if (fields.empty()) continue;
    std::optional<int64_t> n = ParseInt64(fields[0]);
    if (!n) {
      msgLine({"Can not get data", "invalid size " + QuoteCut(fields[0])});
      return 1;
    }
    if (*n < 0 || *n > static_cast<int64_t>(maxEntrySize)) {
      msgLine({"Blob size ", *n, " exceeds maximum ", maxEntrySize, " from ", peer.RemoteAddr()});
      return 1;
    }
    // The record count and the running byte total are both capped per session. Zero-size records
    // count against the record cap too, so an endless stream of "0" lines stops after
    // sessionEntryBudget of them.
    total += static_cast<uint64_t>(*n);
    if (++records > static_cast<int64_t>(sessionEntryBudget) || total > sessionBlobBudget) {
      msgLine({"Session blob budget exceeded from ", peer.RemoteAddr()});
      return 1;
    }
    if (*n == 0) continue;
    BlobBox blob = pool.getBlobBox(0);
    // This side reads without a reservation, so no in-flight budget is charged.
    if (Result<void> r = ReadGrowing(peer.reader(), static_cast<size_t>(*n), pool, blob, nullptr);
        !r) {
      msgLine({"Failed to read blob data: ", r.error()});
      return 1;
    }
    // Each blob is decompressed on its own, and its text is written straight after the previous
    // one with no separator added.
    Result<std::string> text = peer.ctx().codec.DecompressLogged(blob.view());
    if (!text) {
      msgLine({"Failed to decompress blob from ", peer.RemoteAddr()});
      return 1;
    }
    if (Result<void> w = stdout_writer.Write(*text); !w) {
      msgLine({"Failed to write blob to stdout: ", w.error()});
      return 1;
    }
  }
}

int Upload(Peer& peer, std::string_view blob) {
  TraceScope trace;
  BufferedWriter& w = peer.writer();
  // The size line is kept so that its length can be taken off BytesSent when a partial write is
  // reported.
  std::string size_line = std::to_string(blob.size()) + "\n";
  if (Result<void> r = w.Write(size_line); !r) {
    msgLine({"Could not send size of blob ", blob.size(), ": ", r.error()});
    // Even when the size line fails, the end marker is still written and flushed.
    peer.endAndFlush();
    return 1;
  }
  Result<void> b = w.Write(blob);
  if (b) b = w.Write(kEndMarker);
  if (b) b = w.Flush();
  if (!b) {
    // These are the blob's bytes that reached the socket: BytesSent minus the size line, clamped
    // at both ends. With a 33554432-byte blob, its 9-byte size line and 1,000,009 bytes sent, it
    // gives 1,000,000.
    uint64_t written = std::min<uint64_t>(
        blob.size(), peer.BytesSent() - std::min<uint64_t>(peer.BytesSent(), size_line.size()));
    msgLine({"Error writing ", blob.size(), written, " bytes to localhost", b.error()});
    return 1;
  }
  // The daemon closes once it has read everything; a daemon that closed without reading (every
  // session slot taken, a failed read) resets the connection instead.
  peer.CloseWrite();
  for (;;) {
    Result<uint8_t> byte = peer.reader().ReadByte();
    if (byte) continue;  // the daemon answers nothing; stray bytes change nothing
    // An orderly close from the daemon is the only success; a reset or a deadline lands on the
    // error line.
    if (byte.error().Is(ErrorKind::kEndOfStream)) return 0;
    msgLine({"Upload not taken by the daemon at ", peer.RemoteAddr(), ": ", byte.error()});
    return 1;
  }
}

}  // namespace hivrel
