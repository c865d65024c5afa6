// Steps 3 and 4 of a sync session: entry streams. The writer sends the stored blobs as they
// are; the reader checks every signature, decodes only what it may store, and applies each
// entry as it arrives. Names are learned only from a peer that sent a validly signed blob.
#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "report/codec.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace hivrel {
namespace {

// Writes headers and bodies of one stream; the first header is flushed at once when asked, so
// the remote's round-trip sample does not grow with the size of the first blob.
class StreamWriter {
 public:
  StreamWriter(Peer& peer, bool early_flush) : peer_(peer), early_flush_(early_flush) {}

  Result<void> Record(uint64_t length, int64_t version, std::string_view key,
                      std::string_view body) {
    // Writers encode only non-negative versions; the reader refuses anything at or above 2^63.
    Result<void> r = writeEntryHeader(peer_.writer(), length, std::max<int64_t>(version, 0), key);
    if (r && early_flush_ && !flushed_) {
      flushed_ = true;
      r = peer_.writer().Flush();
    }
    if (r) r = peer_.writer().Write(body);
    if (!r) DebugLine({"Error writing", key, "to", peer_.RemoteAddr() + ":", r.error()});
    return r;
  }

 private:
  Peer& peer_;
  const bool early_flush_;
  bool flushed_ = false;
};

// Reads and drops `n` bytes through a small buffer, so a skipped entry costs no memory.
Result<void> discard(BufferedReader& reader, uint64_t n) {
  char scratch[8192];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (Result<void> r = reader.ReadFull(scratch, step); !r) return r;
    n -= step;
  }
  return {};
}

// In minimal mode, the entries this node keeps: control records it must honour, its own
// executable, and replacements for blobs it already holds.
bool keptWhenMinimal(Store& store, const SessionRules& rules, std::string_view key) {
  if (key.starts_with(kRmPrefix) || key.starts_with(kAckPrefix) || key == rules.own_bin_key) {
    return true;
  }
  LoadedEntry local = store.LoadCanonical(key);
  return local.found && !local.zblob.empty();
}

// One entry stream being read: the per-stream state beside the Peer's session fields.
class StreamReader {
 public:
  StreamReader(Peer& peer, Store& store, const SessionRules& rules)
      : peer_(peer),
        store_(store),
        rules_(rules),
        codec_(peer.ctx().codec),
        addr_(peer.RemoteAddr()),
        reservation_(peer.ctx().budget, peer.RemoteIP()),
        box_(peer.ctx().blobs.getBlobBox(0)) {}

  int Run();

 private:
  void applyEntry(const std::string& key, int64_t version, std::string_view blob);
  void applyAnnouncement(const std::string& name, char kind);
  void endOfStream();
  bool discardEntry(const EntryHeader& h) {
    if (discard(peer_.reader(), h.length)) return true;
    DebugLine({"Didn't read enough data for ", h.key, " from ", addr_});
    return false;
  }

  Peer& peer_;
  Store& store_;
  const SessionRules& rules_;
  Codec& codec_;
  const std::string addr_;
  Reservation reservation_;  // the largest entry read so far, released on every way out
  BlobBox box_;
  uint64_t headers_ = 0;
  uint64_t bytes_ = 0;
  size_t learned_ = 0;
};

int StreamReader::Run() {
  Peer::Traffic& traffic = peer_.traffic();
  for (;;) {
    Result<EntryHeader> header = peer_.readEntryHeader();
    if (!header) {
      DebugLine({"Invalid entry header from ", addr_});
      return 1;
    }
    const EntryHeader& h = *header;
    if (h.is_end) {
      endOfStream();
      return 0;
    }
    ++headers_;
    bytes_ += h.length;
    if (bytes_ > sessionBlobBudget || headers_ > sessionEntryBudget) {
      msgLine({"Session blob budget exceeded from ", addr_});
      return 1;
    }
    if (store_.VersionFromFuture(h.version)) {
      if (!discardEntry(h)) return 1;
      DebugLine({"Skipping future-dated entry for ", h.key, " from ", addr_});
      continue;
    }
    if (!peer_.ctx().bin_gate.Wants(h.key, h.version)) {
      // Pushed unasked: dropped unread, costing neither memory nor a signature check.
      if (!discardEntry(h)) return 1;
      ++traffic.recvBlobs;
      traffic.recvBytes += h.length;
      DebugLine({"Skipping executable entry ", Quote(h.key), " from ", addr_});
      continue;
    }
    bool announcement = h.length == 1 && h.version == 0;
    bool verify_only = false;
    if (rules_.minimal && !announcement && !keptWhenMinimal(store_, rules_, h.key)) {
      if (h.length > maxMinimalVerifyOnly) {
        if (!discardEntry(h)) return 1;
        ++traffic.recvBlobs;
        traffic.recvBytes += h.length;
        continue;
      }
      verify_only = true;
    }
    // The reservation follows the bytes as they come, not the length the header announced.
    if (Result<void> r =
            ReadGrowing(peer_.reader(), h.length, peer_.ctx().blobs, box_, &reservation_);
        !r) {
      if (r.error().Is(ErrorKind::kRefused)) {
        msgLine({std::string(BudgetRefusalText(reservation_.refusal())) + "session from ", addr_});
      } else {
        DebugLine({"Didn't read enough data for ", h.key, " from ", addr_});
      }
      return 1;
    }
    if (h.length > 0) {
      ++traffic.recvBlobs;
      traffic.recvBytes += h.length;
    }
    if (announcement) {
      applyAnnouncement(h.key, box_.view()[0]);
      continue;
    }
    if (h.length == 0) continue;
    if (!codec_.Verify(box_.view())) {
      if (verify_only) continue;
      // One forged or damaged blob ends the whole session.
      msgLine({"Invalid blob signature for", h.key, "from", addr_});
      return 1;
    }
    peer_.sawVerified = true;
    if (!verify_only) applyEntry(h.key, h.version, box_.view());
  }
}

void StreamReader::applyEntry(const std::string& key, int64_t version, std::string_view blob) {
  auto decodes = [&](std::string_view what, bool empty_fails) {
    Result<std::string> body = codec_.DecodeVerified(blob);
    if (body && !(empty_fails && body->empty())) return true;
    DebugLine({what, key, " from ", addr_});
    return false;
  };
  if (key.starts_with(kRmPrefix)) {
    if (!decodes("Undecodable rm blob for ", true)) return;
    Zblob copy(blob);
    if (store_.StoreIfNewer(key, version, copy)) store_.NoteRm(key, version, copy);
    return;
  }
  if (key.starts_with(kAckPrefix)) {
    if (decodes("Undecodable ack blob for ", false)) store_.StoreIfNewer(key, version, Zblob(blob));
    return;
  }
  if (key.starts_with(kDictPrefix)) {
    if (!decodes("Undecodable dict blob for ", false)) return;
    if (!store_.StoreIfNewer(key, version, Zblob(blob))) return;
    if (Result<void> r = codec_.RegisterDictBlob(key, blob, version); !r) {
      DebugLine({"Not registering ", key, " from ", addr_, ": ", r.error()});
    }
    return;
  }
  if (!isHostKey(key) && !ValidBinKey(key)) {
    DebugLine({"Skipping malformed slashed key ", key, " from ", addr_});
    return;
  }
  store_.ReportArrival(key, version);
  LoadedEntry local = store_.LoadCanonical(key);
  if (local.found && local.version >= version) {
    // This side holds a newer entry: the responder pushes it back in its own stream.
    if (local.version > version) peer_.sendhosts().insert(key);
    return;
  }
  Result<std::string> body = codec_.DecodeVerified(blob);
  if (!body) {
    // A dictionary this node lacks leaves the key as it was; a later session brings it again.
    if (!body.error().Is(ErrorKind::kMissing)) {
      DebugLine({"Undecodable blob for ", key, " from ", addr_});
    }
    return;
  }
  if (!peer_.ctx().bin_gate.Keeps(key, version, *body)) {
    // Neither kept nor asked for again: a forged build labelled newer would otherwise hide
    // every genuine one below it, and hold its bytes on every node.
    msgLine({"Binary signature verification failed for", Quote(key), "at version", version, "from",
             addr_});
    return;
  }
  // The text just decoded goes along, so the store does not decode the blob a second time.
  store_.StoreIfNewer(key, version, Zblob(blob), *body);
}

void StreamReader::applyAnnouncement(const std::string& name, char kind) {
  if (kind != kAnnounceDialable && kind != kAnnounceMinimal) return;
  if (store_.RemovedVersion(name)) {
    peer_.sendhosts().insert(std::string(kRmPrefix) + name);
    return;
  }
  if (!isLearnableHost(name)) return;
  if (!peer_.sawVerified) {
    ++peer_.droppedLearn;
    return;
  }
  if (learned_ >= maxAnnouncements) return;
  if (kind == kAnnounceDialable) {
    if (store_.IsHost(name) || store_.IsMinimal(name)) return;
    store_.Add(name);
  } else {
    if (store_.IsMinimal(name)) return;
    LoadedEntry local = store_.LoadCanonical(name);
    if (local.found && !local.zblob.empty()) return;
    store_.LearnMinimal(name);
  }
  ++learned_;
}

void StreamReader::endOfStream() {
  if (peer_.sawVerified) {
    applyHarvest(peer_, store_);
  } else {
    peer_.droppedLearn += peer_.pendingHarvest.size();
    peer_.pendingHarvest.clear();
  }
  if (peer_.droppedLearn > 0) {
    DebugLine({"Skipped ", peer_.droppedLearn, " roster learnings from ", addr_,
               " (no verified blob this session)"});
  }
}

}  // namespace

int SendHostEntries(Peer& peer, Store& store, const SessionRules& rules) {
  TraceScope trace;
  // The remote always sees the stream end, even after a failed write.
  struct EndOnExit {
    Peer& peer;
    ~EndOnExit() { peer.endAndFlush(); }
  } end_on_exit{peer};
  StreamWriter out(peer, rules.rtt_inbound);
  Peer::Traffic& traffic = peer.traffic();
  const KeySet& sendhosts = peer.sendhosts();
  std::unordered_set<std::string> sent;
  for (const std::string& key : sendhosts) {
    LoadedEntry e = store.LoadCanonical(key);
    if (!e.found || e.zblob.empty() || !sent.insert(e.key).second) continue;
    if (!out.Record(e.zblob.size(), e.version, e.key, e.zblob.Bytes())) return 1;
    ++traffic.sentBlobs;
    traffic.sentBytes += e.zblob.size();
  }

  // Announcements: only a responder whose initiator listed something.
  const KeySet& seen = peer.seenHosts();
  if (seen.empty()) return 0;
  auto untold = [&](const std::string& name) {
    return !sent.contains(name) && !seen.contains(name) && !sendhosts.contains(name);
  };
  size_t announced = 0;
  auto announce = [&](const std::string& name, char kind) {
    ++announced;
    ++traffic.sentBytes;
    return out.Record(1, 0, name, std::string_view(&kind, 1));
  };
  for (const std::string& name : store.DialableSnapshot()) {
    if (announced >= maxAnnouncements) break;
    if (untold(name) && !announce(name, kAnnounceDialable)) return 1;
  }
  if (announced >= maxAnnouncements) return 0;
  for (const std::string& name : store.MinimalSnapshot()) {
    if (announced >= maxAnnouncements) break;
    if (!untold(name) || store.RemovedVersion(name) || !isLearnableHost(name)) continue;
    if (!announce(name, kAnnounceMinimal)) return 1;
  }
  return 0;
}

int ReadHostEntries(Peer& peer, Store& store, const SessionRules& rules) {
  TraceScope trace;
  return StreamReader(peer, store, rules).Run();
}

}  // namespace hivrel
