// The local get and put exchanges between a command and the daemon on the same machine.
// Get: the command sends a host pattern line; the daemon answers, for every matching host
// with a report, a decimal size line and the stored blob, then closes. Put: the command sends
// a size line, one signed blob and the end marker; the daemon stores it as its own entry and
// closes once it has read the marker, so an upload the daemon never took ends in a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "wire/buffered_io.h"
#include "wire/peer.h"

namespace hivrel {

class Store;

inline constexpr size_t maxHostPatternLength = 1024;
// How long the daemon waits for the end marker of an upload whose blob it has read.
inline constexpr std::chrono::seconds kPutEndMarkerWait{2};

// Daemon side of get; 0 or 1.
int GetBlob(Peer& peer, Store& store);
// Daemon side of put: a valid blob becomes the entry under the peer's own name; `now` is the
// arrival time in Unix seconds. Failures are logged.
void PutBlob(Peer& peer, Store& store, int64_t now);
// Client side of get: the report texts of the matching hosts go to `out`; 0 or 1.
int GetHosts(Peer& peer, std::string_view pattern, const ByteSink& out);
// Client side of put: 0 only once the daemon has read the whole upload and closed.
int Upload(Peer& peer, std::string_view blob);

}  // namespace hivrel
