// Peer: one exchange over one TCP connection (sync, name handshake, get, put). It wraps the
// connection in 32 KiB buffered reading and writing, every read and write bounded by the
// connection's absolute deadline (on the node's Clock) and ended early when the session is asked
// to stop, and carries the session's key sets (taken from a pool at first use). One task uses a
// Peer; its opener calls Release and closes the connection on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_limit.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/deadline_io.h"
#include "platform/socket.h"
#include "store/key_grammar.h"
#include "wire/budget.h"
#include "wire/buffered_io.h"
#include "wire/encoding.h"
#include "wire/pools.h"

namespace hivrel {

class Codec;
class Store;

// What this node takes of executable entries ("bin/" keys), decided above the wire: `wanted`
// before a listed entry is requested or an arriving one read, `keep` on the decoded content
// before it is stored. An unset function takes every entry.
struct BinGate {
  std::function<bool(std::string_view key, int64_t version)> wanted;
  std::function<bool(std::string_view key, int64_t version, std::string_view content)> keep;

  // True for every key that is not an executable's.
  bool Wants(std::string_view key, int64_t version) const {
    return !key.starts_with(kBinPrefix) || !wanted || wanted(key, version);
  }
  bool Keeps(std::string_view key, int64_t version, std::string_view content) const {
    return !key.starts_with(kBinPrefix) || !keep || keep(key, version, content);
  }
};

// A frame that fails its signature or its decoding is logged at most once a minute per peer.
inline constexpr std::chrono::seconds kFrameLogInterval{60};

// What every session of a process shares.
struct WireContext {
  Codec& codec;
  InflightBudget& budget;
  BlobBoxPool& blobs;
  KeySetPool& sets;
  Clock& clock;
  BinGate bin_gate = {};
  LogLimit frame_log{kFrameLogInterval};
};

inline constexpr std::chrono::seconds kNameDeadline{30};
inline constexpr std::chrono::seconds kNameSecondLineLimit{2};
// While a session's first frame is paced (AwaitFirstFrame), its length and then every piece of
// this many bytes must arrive within the pace of the one before.
inline constexpr size_t kFramePacePiece = 32768;

class Peer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // NewPeer: `id` is this node's current name; `stop` ends every wait of the session.
  Peer(std::string id, TcpConnection& conn, WireContext& ctx, std::stop_token stop = {});
  ~Peer() { Release(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One deadline for reading and writing, from now on the context's clock.
  void SetDeadline(std::chrono::seconds from_now);
  void SetReadDeadline(std::chrono::seconds from_now);
  // The next frame read (the first of a session) must keep coming: its length within `pace`
  // from now, then each kFramePacePiece bytes within `pace` of the previous ones, never past
  // the session deadline. A silent or trickling peer is dropped in seconds, while a large frame
  // on a slow link still arrives; once that frame is read, the session deadline holds again.
  void AwaitFirstFrame(std::chrono::seconds pace);
  // The remote end as "host:port", as every log line names it.
  std::string RemoteAddr() const { return conn_.remote.ToString(); }
  const std::string& RemoteIP() const { return conn_.remote.ip; }
  const std::string& id() const { return id_; }

  BufferedReader& reader() { return reader_; }
  BufferedWriter& writer() { return writer_; }
  WireContext& ctx() { return ctx_; }
  // Bytes that reached the socket so far.
  uint64_t BytesSent() const { return bytes_sent_; }
  // Half-closes the sending side once everything is flushed.
  void CloseWrite();

  // A framed, compressed, signed message; 0 on success, 1 on failure.
  int sendCompressed(std::string_view body, std::string_view label);
  // The body of one frame, or empty on failure. Its bytes are charged to the budget as they
  // arrive; a frame that fails its signature or decoding is logged with the peer (at most
  // once a minute per peer address), other failures as debug lines naming `label`.
  std::optional<std::string> readCompressed(std::string_view label);
  // The end marker and a flush; a failure is only worth a debug line to the callers.
  void endAndFlush();
  // An entry header; a header out of range writes the debug line "Invalid entry header from".
  Result<EntryHeader> readEntryHeader();

  // The name handshake: the responder answers the requester's name, which it finds with
  // `lookup`, and address. SendName then hands a name that is not an address to `record`
  // (the name service decides what registering it means); SendNameNoAdd records nothing.
  using NameLookup = std::function<std::string(const std::string& ip)>;
  using NameRecord = std::function<void(const std::string& ip, const std::string& name)>;
  Result<void> SendName(const NameLookup& lookup, const NameRecord& record) {
    return sendName(lookup, &record);
  }
  Result<void> SendNameNoAdd(const NameLookup& lookup) { return sendName(lookup, nullptr); }
  struct NameAnswer {
    std::string name;      // empty when the answer was unusable
    std::string observed;  // the requester's address as the responder saw it
  };
  // The requester side; a usable name is added to `store`.
  NameAnswer GetName(Store& store);

  // The session's key sets, taken from the pool at first use.
  KeySet& gethosts() { return take(gethosts_); }
  KeySet& sendhosts() { return take(sendhosts_); }
  KeySet& seenHosts() { return take(seen_hosts_); }

  // When the first entry header (the end marker included) of the remote's stream arrived.
  TimePoint FirstHeaderAt() const { return first_header_at_; }
  // When the responder's request list was flushed: the start of an inbound round-trip sample.
  TimePoint ReqFlushedAt() const { return req_flushed_at_; }
  void MarkReqFlushed() { req_flushed_at_ = ctx_.clock.Now(); }

  // What this session moved, added to the process totals when it ends.
  struct Traffic {
    uint64_t sentBlobs = 0;
    uint64_t sentBytes = 0;
    uint64_t recvBlobs = 0;
    uint64_t recvBytes = 0;
  };
  Traffic& traffic() { return traffic_; }
  const Traffic& traffic() const { return traffic_; }

  // The responder's decision state of a sync session: records read from the version list,
  // the host names queued for learning (at most 1,024), the learnings dropped, and whether a
  // blob with a valid signature arrived in this session.
  uint64_t remoteHosts = 0;
  std::vector<std::string> pendingHarvest;
  uint64_t droppedLearn = 0;
  bool sawVerified = false;

  // Returns the key sets to the pool; the Peer must not be used afterwards.
  void Release();

 private:
  Result<void> sendName(const NameLookup& lookup, const NameRecord* record);
  KeySet& take(std::unique_ptr<KeySet>& set);
  // Counts `n` bytes read against the pace of a first frame.
  void notePaced(size_t n);
  void endPace();

  std::string id_;
  TcpConnection& conn_;
  WireContext& ctx_;
  StopSignal stop_;
  IoBounds read_bounds_;
  IoBounds write_bounds_;
  TimePoint deadline_ = TimePoint::max();  // the session's, as SetDeadline set it
  std::chrono::seconds pace_{0};           // while a first frame is read; zero otherwise
  size_t paced_ = 0;                       // bytes of the piece under way
  uint64_t bytes_sent_ = 0;
  BufferedReader reader_;
  BufferedWriter writer_;
  std::unique_ptr<KeySet> gethosts_, sendhosts_, seen_hosts_;
  TimePoint first_header_at_{};
  TimePoint req_flushed_at_{};
  Traffic traffic_;
};

// Reads exactly `n` bytes into `box`, growing it only as the bytes arrive, so an announced size
// costs nothing until it is sent. With a reservation, it is raised to the bytes read so far as
// each piece arrives (a reservation reused for several blobs holds the largest); a refused
// charge fails with kind kRefused.
Result<void> ReadGrowing(BufferedReader& reader, size_t n, BlobBoxPool& pool, BlobBox& box,
                         Reservation* reservation);

}  // namespace hivrel
