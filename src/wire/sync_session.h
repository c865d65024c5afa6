// The four steps of a sync session between two nodes over one connection:
//
//   1  initiator -> responder  version list           SendVersionHosts   ReadVersionHosts,
//                                                                        PopulateSendhostsIfRemoteEmpty
//   2  responder -> initiator  request list           RequestHosts       RequestedHosts
//   3  initiator -> responder  requested entries      SendHostEntries    ReadHostEntries
//   4  responder -> initiator  newer entries, removal
//                              records, announcements SendHostEntries    ReadHostEntries
//
// Each step returns 0 on success and 1 on failure; the first failure ends the session on that
// side. The decision state lives in the Peer (its key sets and session fields); the store is
// read and written only through its own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hivrel {

class Peer;
class Settings;
class Store;

inline constexpr size_t maxPendingHarvest = 1024;          // names queued for learning per session
inline constexpr size_t maxAnnouncements = 256;            // announced, and learned, per stream
inline constexpr size_t maxMinimalVerifyOnly = 1'048'576;  // larger unwanted entries are skipped
inline constexpr size_t kVersionListMinReserve = 4096;
inline constexpr size_t kVersionListMaxReserve = 1'048'576;
// The announcement bodies: a host dialable for the sender, a host it holds as a minimal name.
inline constexpr char kAnnounceDialable = ' ';
inline constexpr char kAnnounceMinimal = 'm';

// What a session fixes when it starts.
struct SessionRules {
  bool minimal = false;     // MinimalMemory: request nothing but the own binary key
  std::string own_bin_key;  // "bin/" + CanonicalName
  bool rtt_inbound = true;  // HIVREL_RTT_INBOUND: flush the first header of a stream early

  static SessionRules From(const Settings& settings);
};

// Step 1, initiator: every key of the store with its version.
int SendVersionHosts(Peer& peer, Store& store);
// Step 1, responder: reads the list and decides, key by key, what to request, push and learn.
int ReadVersionHosts(Peer& peer, Store& store, const SessionRules& rules);
// Responder: an initiator that listed nothing is sent the whole store.
void PopulateSendhostsIfRemoteEmpty(Peer& peer, Store& store);
// Step 2, responder: the keys of gethosts. The caller marks the flush (Peer::MarkReqFlushed).
int RequestHosts(Peer& peer);
// Step 2, initiator: the requested keys into sendhosts.
int RequestedHosts(Peer& peer);
// Steps 3 and 4: this side's stream, always ended by the end marker.
int SendHostEntries(Peer& peer, Store& store, const SessionRules& rules);
// Steps 3 and 4: the remote's stream up to its end marker, applied entry by entry.
int ReadHostEntries(Peer& peer, Store& store, const SessionRules& rules);

// One version-list record appended to `list`: varint version, varint key length, key.
void appendVersionRecord(std::string& list, int64_t version, std::string_view key);
// Queues a learnable name for learning at a clean end of the session (at most 1,024; the rest
// count as dropped learnings).
void bufferHarvest(Peer& peer, std::string_view name);
// Adds the queued names that are not recorded as removed, and empties the queue.
void applyHarvest(Peer& peer, Store& store);

// Names that may be learned from a peer: no "/", no "fake-" prefix, not ".roster", not an IP
// literal.
bool isLearnableHost(std::string_view name);

}  // namespace hivrel
