// Steps 1 and 2 of a sync session: the initiator's version list, the responder's decisions on
// it, and the request list that answers it.
#include <algorithm>

#include "base/ip_text.h"
#include "base/log.h"
#include "config/settings.h"
#include "store/key_grammar.h"
#include "store/store.h"
#include "wire/peer.h"
#include "wire/sync_session.h"

namespace hivrel {
namespace {

// Versions arrive as unsigned varints. Values at or above 2^63 do not fit int64_t, so they are
// refused before the cast to signed.
constexpr uint64_t kVersionLimit = uint64_t{1} << 63;

// The responder's decision for one listed key.
void decideListedKey(Peer& peer, Store& store, const SessionRules& rules, std::string_view key,
                     int64_t version) {
  std::string k(key);
  // Every listed key counts as seen and leaves the keys to push, because the initiator already
  // holds some version of it. The steps below may put it back.
  peer.seenHosts().insert(k);
  peer.sendhosts().erase(k);
  bool removed = store.RemovedVersion(key).has_value();
  // A key recorded as removed here pushes its removal record instead, and is never requested.
  if (removed) peer.sendhosts().insert(std::string(kRmPrefix) + k);
  // An executable entry this node does not take (refused before, or no binary key) is not
  // asked for, so a forged build labelled newer does not come back every session.
  bool eligible =
      (!rules.minimal || key == rules.own_bin_key) && peer.ctx().bin_gate.Wants(key, version);
  bool future = store.VersionFromFuture(version);
  // Version 0, a version from the future, an ineligible key or a removed key is never requested
  // through the version comparison.
  bool wantable = version != 0 && !future && eligible && !removed;
  LoadedEntry local = store.LoadCanonical(key);
  if (local.found) {
    // Strictly older here requests and strictly newer here pushes; equal does neither. For
    // example, local 50 against listed 100 requests, and local 200 against 100 pushes.
    if (local.version < version && wantable) peer.gethosts().insert(k);
    if (local.version > version) peer.sendhosts().insert(k);
    // A stub or name-only entry asks for the full entry, even at an equal version or version 0.
    if (eligible && local.zblob.empty() && !removed && !future) peer.gethosts().insert(k);
  } else if (wantable) {
    peer.gethosts().insert(k);
  }
  // In minimal mode each listed, non-removed key is offered for learning, and bufferHarvest drops
  // names that are not learnable.
  if (rules.minimal && !removed) bufferHarvest(peer, key);
}

}  // namespace

SessionRules SessionRules::From(const Settings& settings) {
  return SessionRules{
      .minimal = settings.MinimalMemory(),
      .own_bin_key = std::string(kBinPrefix) + settings.CanonicalName(),
      .rtt_inbound = settings.env().rtt_inbound,
  };
}

bool isLearnableHost(std::string_view name) {
  return isHostKey(name) && !isFakeKey(name) && name != ".roster" && !isIPLiteral(name);
}

void appendVersionRecord(std::string& list, int64_t version, std::string_view key) {
  // Writers encode only non-negative values; the reader refuses anything at or above 2^63.
  appendUvarint(list, static_cast<uint64_t>(std::max<int64_t>(version, 0)));
  appendUvarint(list, key.size());
  list.append(key);
}

int SendVersionHosts(Peer& peer, Store& store) {
  TraceScope trace;
  std::string list;
  // Roughly 32 bytes per host plus 64, clamped to 4096..1 MiB. For example, 1000 hosts gives 32064
  // bytes. A negative count counts as zero.
  uint64_t hint = 32 * static_cast<uint64_t>(std::max<int64_t>(store.NumHosts(), 0)) + 64;
  list.reserve(
      std::min<uint64_t>(std::max<uint64_t>(kVersionListMinReserve, hint), kVersionListMaxReserve));
  store.forEachChunked(false, [&list](std::string_view key, int64_t version, const Zblob&) {
    appendVersionRecord(list, version, key);
    return true;
  });
  return peer.sendCompressed(list, "Version host");
}

int ReadVersionHosts(Peer& peer, Store& store, const SessionRules& rules) {
  TraceScope trace;
  peer.seenHosts().clear();
  std::optional<std::string> body = peer.readCompressed("version host");
  if (!body) return 1;
  std::string_view list = *body;
  // Each record is a version varint, a length varint, then the key bytes. A bad record returns 1,
  // but decisions already made for earlier keys stay in the peer's sets.
  for (size_t at = 0; at < list.size();) {
    std::optional<DecodedVarint> version = decodeUvarint(list, at);
    std::optional<DecodedVarint> key_length;
    if (version) key_length = decodeUvarint(list, version->next);
    if (!key_length) {
      DebugLine({"Truncated version-host list from ", peer.RemoteAddr()});
      return 1;
    }
    at = key_length->next;
    uint64_t k = key_length->value;
    // Keys must be 1 to maxKeyLength bytes and fit within what is left of the body.
    if (version->value >= kVersionLimit || k == 0 || k > maxKeyLength || k > list.size() - at) {
      DebugLine({"Invalid version host record from ", peer.RemoteAddr()});
      return 1;
    }
    std::string_view key = list.substr(at, k);
    at += k;
    // remoteHosts counts records over the whole list. The record past maxVersionHosts fails before
    // its key is decided.
    if (++peer.remoteHosts > maxVersionHosts) {
      DebugLine({"Too many version hosts ", peer.remoteHosts, " from ", peer.RemoteAddr()});
      return 1;
    }
    decideListedKey(peer, store, rules, key, static_cast<int64_t>(version->value));
  }
  return 0;
}

void PopulateSendhostsIfRemoteEmpty(Peer& peer, Store& store) {
  // Only an initiator that listed no records at all gets the whole store. Keys go in unfiltered,
  // removal and control keys included.
  if (peer.remoteHosts != 0) return;
  KeySet& sendhosts = peer.sendhosts();
  store.forEachChunked(false, [&sendhosts](std::string_view key, int64_t, const Zblob&) {
    sendhosts.emplace(key);
    return true;
  });
}

int RequestHosts(Peer& peer) {
  TraceScope trace;
  std::string list;
  // Only length and key are written, with no version. KeySet order is unspecified, so record order
  // varies. An empty set still sends a frame.
  for (const std::string& key : peer.gethosts()) {
    appendUvarint(list, key.size());
    list.append(key);
  }
  return peer.sendCompressed(list, "Requested hosts");
}

int RequestedHosts(Peer& peer) {
  TraceScope trace;
  std::optional<std::string> body = peer.readCompressed("requested hosts");
  if (!body) return 1;
  std::string_view list = *body;
  KeySet& sendhosts = peer.sendhosts();
  for (size_t at = 0; at < list.size();) {
    std::optional<DecodedVarint> key_length = decodeUvarint(list, at);
    if (!key_length) {
      DebugLine({"Truncated requested-host list from ", peer.RemoteAddr()});
      return 1;
    }
    at = key_length->next;
    uint64_t k = key_length->value;
    if (k == 0 || k > maxKeyLength || k > list.size() - at) {
      DebugLine({"Invalid requested host name from ", peer.RemoteAddr()});
      return 1;
    }
    // The cap counts everything already in sendhosts, including keys added earlier, and a
    // duplicate request still needs a free slot.
    if (sendhosts.size() >= maxVersionHosts) {
      DebugLine({"Too many requested hosts from ", peer.RemoteAddr()});
      return 1;
    }
    sendhosts.emplace(list.substr(at, k));
    at += k;
  }
  return 0;
}

void bufferHarvest(Peer& peer, std::string_view name) {
  if (!isLearnableHost(name)) return;
  // Unlearnable names are skipped without being counted. Only a full queue increments
  // droppedLearn.
  if (peer.pendingHarvest.size() >= maxPendingHarvest) {
    ++peer.droppedLearn;
    return;
  }
  peer.pendingHarvest.emplace_back(name);
}

void applyHarvest(Peer& peer, Store& store) {
  for (const std::string& name : peer.pendingHarvest) {
    // The removal check runs when the queue is applied, so a name removed after queueing is not
    // added back.
    if (!store.RemovedVersion(name)) store.Add(name);
  }
  peer.pendingHarvest.clear();
}

}  // namespace hivrel
