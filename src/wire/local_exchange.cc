#include "wire/local_exchange.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "report/codec.h"
#include "store/store.h"

namespace hivrel {

int GetBlob(Peer& peer) {
  TraceScope trace;
  std::string partial;
  Result<std::string> pattern = readLine(peer.reader(), &partial);
  if (!pattern) {
    msgLine({"Could not get host from ", partial});
    return 1;
  }
  if (pattern->size() > maxHostPatternLength) {
    msgLine({"Host pattern too long from ", peer.RemoteAddr()});
    return 1;
  }
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) {
    msgLine({"Failed to compile regex ", *pattern, re.error()});
    return 1;
  }
  std::vector<std::pair<std::string, Zblob>> matches;
  peer.ctx().store.forEach(true, [&](std::string_view key, int64_t, const Zblob& z) {
    if (!z.empty() && RE2::PartialMatch(key, re)) matches.emplace_back(std::string(key), z);
    return true;
  });
  BufferedWriter& w = peer.writer();
  for (const auto& [key, z] : matches) {
    Result<void> r = w.Write(std::to_string(z.size()) + "\n");
    if (r) r = w.Write(z.Bytes());
    if (!r) {
      msgLine({"Failed to write to peer ", peer.RemoteAddr()});
      break;
    }
  }
  if (Result<void> f = w.Flush(); !f) {
    msgLine({"Failed to flush to peer ", peer.RemoteAddr(), ": ", f.error()});
    return 1;
  }
  return 0;
}

void PutBlob(Peer& peer, int64_t now) {
  TraceScope trace;
  std::string partial;
  Result<std::string> line = readLine(peer.reader(), &partial);
  if (!line) {
    msgLine({"Could not get blobsize from ", partial});
    return;
  }
  std::optional<int64_t> size = ParseInt64(*line);
  if (!size) {
    msgLine({"Failed to get blobsize ", 0, " from ", *line});
    return;
  }
  if (*size < 1 || *size > static_cast<int64_t>(maxEntrySize)) {
    msgLine({"Invalid blob size ", *size, " from ", peer.RemoteAddr()});
    return;
  }
  std::string blob = peer.ctx().blobs.getBlobBox(static_cast<size_t>(*size));
  if (Result<void> r = peer.reader().ReadFull(blob.data(), blob.size()); !r) {
    msgLine({"Failed to read blob ", r.error()});
    peer.ctx().blobs.putBlobBox(std::move(blob));
    return;
  }
  Codec& codec = peer.ctx().codec;
  if (!codec.Verify(blob)) {
    msgLine({"Invalid blob signature from", peer.RemoteAddr()});
  } else if (Result<std::string> text = codec.ProbeErr(blob); !text || text->empty()) {
    msgLine({"Undecodable blob in put from", peer.RemoteAddr()});
  } else {
    Store& store = peer.ctx().store;
    store.ReportArrival(peer.id(), now);
    store.StoreMonotonic(peer.id(), Zblob(blob));
  }
  peer.ctx().blobs.putBlobBox(std::move(blob));
}

int GetHosts(Peer& peer, std::string_view pattern, const ByteSink& out) {
  TraceScope trace;
  if (Result<void> w = peer.writer().Write(std::string(pattern) + "\n"); !w) {
    msgLine({"Could not get hosts matching ", pattern});
    return 1;
  }
  if (Result<void> f = peer.writer().Flush(); !f) {
    msgLine({"Could not flush to ", peer.RemoteAddr(), ": ", f.error()});
    return 1;
  }
  BufferedWriter stdout_writer(out);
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
      if (line.error().Is(ErrorKind::kEndOfStream)) return 0;
      msgLine({"Can not get data", line.error()});
      return 1;
    }
    std::vector<std::string_view> fields = Fields(*line);
    if (fields.empty()) continue;
    std::optional<int64_t> n = ParseInt64(fields[0]);
    if (!n) {
      msgLine({"Can not get data", "invalid size " + Quote(fields[0])});
      return 1;
    }
    if (*n < 0 || *n > static_cast<int64_t>(maxEntrySize)) {
      msgLine({"Blob size ", *n, " exceeds maximum ", maxEntrySize, " from ", peer.RemoteAddr()});
      return 1;
    }
    total += static_cast<uint64_t>(*n);
    if (++records > static_cast<int64_t>(sessionEntryBudget) || total > sessionBlobBudget) {
      msgLine({"Session blob budget exceeded from ", peer.RemoteAddr()});
      return 1;
    }
    if (*n == 0) continue;
    std::string blob = pool.getBlobBox(static_cast<size_t>(*n));
    if (Result<void> r = peer.reader().ReadFull(blob.data(), blob.size()); !r) {
      msgLine({"Failed to read blob data: ", r.error()});
      pool.putBlobBox(std::move(blob));
      return 1;
    }
    Result<std::string> text = peer.ctx().codec.DecompressLogged(blob);
    pool.putBlobBox(std::move(blob));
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
  int result = 0;
  BufferedWriter& w = peer.writer();
  if (Result<void> r = w.Write(std::to_string(blob.size()) + "\n"); !r) {
    msgLine({"Could not send size of blob ", blob.size(), ": ", r.error()});
    result = 1;
  } else if (Result<void> b = w.Write(blob); !b) {
    msgLine({"Error writing ", blob.size(), 0, " bytes to localhost", b.error()});
    result = 1;
  }
  peer.endAndFlush();
  return result;
}

}  // namespace hivrel
