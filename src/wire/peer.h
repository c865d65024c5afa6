// Peer: one exchange over one TCP connection (sync, name handshake, get, put). It wraps the
// connection in 32 KiB buffered reading and writing that honour an absolute deadline on every
// read and write, and carries the session's key sets (taken from a pool at first use) and
// traffic counters. One task uses a Peer; its opener calls Release and closes the connection
// on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"
#include "wire/budget.h"
#include "wire/buffered_io.h"
#include "wire/encoding.h"
#include "wire/pools.h"

namespace hivrel {

class Codec;
class Store;

// What every session of a node shares.
struct WireContext {
  Store& store;
  Codec& codec;
  InflightBudget& budget;
  BlobBoxPool& blobs;
  KeySetPool& sets;
  // Reverse name of an address (the network helpers' LookupName).
  std::function<std::string(const std::string& ip)> lookup_name;
};

inline constexpr std::chrono::seconds kNameDeadline{30};
inline constexpr std::chrono::seconds kNameSecondLineLimit{2};

class Peer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // NewPeer: `id` is this node's current name.
  Peer(std::string id, TcpConnection& conn, WireContext& ctx);
  ~Peer() { Release(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One deadline for reading and writing; `none` lifts it.
  void SetDeadline(std::chrono::seconds from_now);
  void SetReadDeadline(std::chrono::seconds from_now);
  void ClearDeadline();
  // The remote end as "host:port", as every log line names it.
  std::string RemoteAddr() const { return conn_.remote.ToString(); }
  const std::string& RemoteIP() const { return conn_.remote.ip; }
  const std::string& id() const { return id_; }

  BufferedReader& reader() { return reader_; }
  BufferedWriter& writer() { return writer_; }
  WireContext& ctx() { return ctx_; }

  // A framed, compressed, signed message; 0 on success, 1 on failure.
  int sendCompressed(std::string_view body, std::string_view label);
  // The body of one frame, or empty on failure (debug lines name `label`).
  std::optional<std::string> readCompressed(std::string_view label);
  // The end marker and a flush; a failure is only worth a debug line to the callers.
  void endAndFlush();
  // An entry header; a header out of range writes the debug line "Invalid entry header from".
  Result<EntryHeader> readEntryHeader();

  // The name handshake: the responder answers the requester's name and address.
  Result<void> SendName() { return sendName(true); }
  Result<void> SendNameNoAdd() { return sendName(false); }
  struct NameAnswer {
    std::string name;      // empty when the answer was unusable
    std::string observed;  // the requester's address as the responder saw it
  };
  NameAnswer GetName();

  // The session's key sets, taken from the pool at first use.
  KeySet& gethosts() { return take(gethosts_); }
  KeySet& sendhosts() { return take(sendhosts_); }
  KeySet& seenHosts() { return take(seen_hosts_); }

  TimePoint FirstHeaderAt() const { return first_header_at_; }
  TimePoint ReqFlushedAt() const { return req_flushed_at_; }
  void MarkReqFlushed() { req_flushed_at_ = std::chrono::steady_clock::now(); }

  // Returns the key sets to the pool; the Peer must not be used afterwards.
  void Release();

  uint64_t sentBlobs = 0, sentBytes = 0, recvBlobs = 0, recvBytes = 0;
  int64_t remoteHosts = 0;
  bool sawVerified = false;
  std::vector<std::string> pendingHarvest;
  int64_t droppedLearn = 0;

 private:
  Result<void> sendName(bool add);
  KeySet& take(std::unique_ptr<KeySet>& set);
  Result<size_t> readSome(char* buf, size_t n);
  Result<void> writeAll(std::string_view bytes);

  std::string id_;
  TcpConnection& conn_;
  WireContext& ctx_;
  TimePoint read_deadline_ = TimePoint::max();
  TimePoint write_deadline_ = TimePoint::max();
  BufferedReader reader_;
  BufferedWriter writer_;
  std::unique_ptr<KeySet> gethosts_, sendhosts_, seen_hosts_;
  TimePoint first_header_at_{};
  TimePoint req_flushed_at_{};
};

}  // namespace hivrel
