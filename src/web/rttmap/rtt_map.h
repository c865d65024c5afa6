// The latency map: one row per host and one column per peer, each cell the worst latency code
// the row's host reported for the column's, folded into blocks above 1000 hosts so the image
// stays within about 1000 x 1000 pixels. A link measured from one side only is mirrored into
// the other direction (HIVREL_RTT_SYNTH) and drawn dimmed. Beside the map: its PNG per theme,
// its colour ramp and labels, the flat list of measured edges and the drill-down into a cell.
//
// State: RTTMapCache, one per dashboard. Its mutex guards the built map, its fingerprint, the
// status generation and time it was built from and the two images; building, fingerprinting
// and rendering run outside it. The edge list's reply slots have their own mutexes. Nothing
// here holds a lock while calling into the status cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "latency/rtt_code.h"
#include "web/reply/reply.h"
#include "web/status/generation_cache.h"
#include "web/status/status_cache.h"
#include "web/status/web_deps.h"

namespace hivrel {

inline constexpr size_t kMaxMapSide = 1000;    // hosts per side before folding into blocks
inline constexpr size_t kMaxRTTEdges = 20000;  // edges in the edge list
inline constexpr size_t kDrillWindow = 10;     // hosts per side of a drill-down
inline constexpr auto kMapFreshFor = std::chrono::seconds(5);

// A host's own pairs and the pairs mirrored from other hosts' measurements of it.
struct rttFilled {
  std::string host;
  std::vector<RTTPair> pairs;
  std::vector<RTTPair> synth;
};

struct RTTGrid {
  std::vector<std::string> Hosts;  // grid order
  std::unordered_map<std::string, size_t> index;
  size_t BSize = 1, W = 0, H = 0;
};

struct RTTMapResult {
  std::vector<std::string> Hosts;  // grid order
  size_t BSize = 1, W = 0, H = 0, Px = 1;
  std::vector<uint8_t> Codes;  // W x H, row by row; 0 is no data
  std::vector<uint8_t> Synth;  // W x H; 1 when the cell's code comes only from mirroring
  uint8_t MinCode = 0, MaxCode = 0;
  RTTThresholds limits;  // the threshold codes the cells are coloured by
  double WarnMs = 0, CritMs = 0, HardMs = 0, MinMs = 0, MaxMs = 0;
};

struct RTTMapMeta {
  size_t N = 0, BSize = 1, W = 0, H = 0, Px = 1;
  uint8_t MaxCode = 0;
  double WarnMs = 0, CritMs = 0, HardMs = 0, MinMs = 0, MaxMs = 0;
  std::string Ramp;
  bool Synth = false;
  std::string Fp;
  bool operator==(const RTTMapMeta&) const = default;
};

struct RTTEdge {
  std::string From, To;
  std::string Code;  // two uppercase hexadecimal digits
  double Ms = 0;     // 0 for failure and flap codes
  uint8_t Status = 0;
  bool Flap = false;
  bool Synth = false;
  bool operator==(const RTTEdge&) const = default;
};

struct RTTDrill {
  std::vector<std::string> From, To;
  std::vector<RTTEdge> Edges;
};

struct RTTMapCache {
  Mutex mu;
  std::shared_ptr<const RTTMapResult> result GUARDED_BY(mu);
  std::string fp GUARDED_BY(mu);
  int64_t generation GUARDED_BY(mu) = 0;
  std::chrono::steady_clock::time_point built GUARDED_BY(mu){};
  std::array<std::shared_ptr<const std::string>, 2> png GUARDED_BY(mu);  // dark, light
  GenerationCache<std::string, bool> edges;  // the encoded edge lists, by "not OK only"
};

// What the latency map reads: a snapshot of the status cache, the node's long-lived parts (the
// minimal hosts, the thresholds, the mirroring switch, the clock) and the map's own cache.
struct MapContext {
  const StatusSnapshot& snapshot;
  const WebDeps& deps;
  RTTMapCache& cache;
};

struct RTTColour {
  uint8_t r = 0, g = 0, b = 0;
};
// The theme's colour of a severity (0 OK, 1 WARN, 2 CRIT).
RTTColour rttPalette(bool light, uint8_t severity);
// The colour of a mirrored cell: each channel the mean of the severity's and the theme's blend.
RTTColour rttMirrored(bool light, uint8_t severity);

// Hosts ordered full before minimal, each group in natural order; BSize = ceil(N / 1000).
RTTGrid buildRTTMapGrid(const std::vector<rttHostPairs>& snapshot,
                        const std::set<std::string>& minimal);
// Every host with the measurements of it that it lacks itself, when `synth`.
std::vector<rttFilled> expandRTTPairs(const std::vector<rttHostPairs>& snapshot, bool synth);
RTTMapResult RTTMap(const std::vector<rttHostPairs>& snapshot, const std::set<std::string>& minimal,
                    const RTTThresholds& t, bool synth);
// The map of the status cache as it stands.
RTTMapResult RTTMap(const MapContext& d);
// FNV-1a 64 of everything drawn or labelled, in base 36.
std::string mapFingerprint(const RTTMapResult& m);

// Rebuilds the cached map unless it was built from this status generation less than 5 s ago.
void ensureMapFresh(const MapContext& d);
// Keeps `result` when its fingerprint is new (dropping the images); the build time is `now`.
void refreshMapLocked(RTTMapCache& c, std::shared_ptr<const RTTMapResult> result, std::string fp,
                      std::chrono::steady_clock::time_point now) REQUIRES(c.mu);
// The cached map (its hosts, BSize, W, H, Px), or null.
std::shared_ptr<const RTTMapResult> cachedRTTGrid(RTTMapCache& c) EXCLUDES(c.mu);

// The colour ramp of the severities present: "linear-gradient(to right,#rrggbb 0.000%,...)".
std::string RTTMapGradient(bool light, const RTTMapResult& m);
// The metadata of `m`, fingerprint and mirroring switch left empty.
RTTMapMeta metaFrom(bool light, const RTTMapResult& m);
RTTMapMeta getRTTMapMeta(const MapContext& d, bool light);

// The map as an RGBA PNG of W*Px by H*Px pixels (at least 1 x 1); empty when encoding fails.
std::optional<std::string> RenderRTTMapPNG(bool light, const RTTMapResult& m);
// The cached map's PNG for the theme, rendered once per fingerprint.
Result<std::shared_ptr<const std::string>> getRTTMapImage(const MapContext& d, bool light);

RTTEdge rttEdge(std::string from, std::string to, uint8_t code, bool synth, uint8_t warn,
                uint8_t crit);
// Every measured pair, the ones at warn or above first, at most 20000.
std::vector<RTTEdge> RTTEdges(const std::vector<rttHostPairs>& snapshot, const RTTThresholds& t);
// The hosts around the cell's row and column blocks (10 of each, centred on the block) and the
// edges between them; out-of-range coordinates give empty lists.
RTTDrill RTTDrilldown(const std::vector<rttHostPairs>& snapshot,
                      const std::vector<std::string>& hosts, size_t bsize, size_t w, size_t h,
                      int64_t row, int64_t col, const RTTThresholds& t, bool synth);
// Over the cached map's grid, or a grid of the current snapshot when none is cached.
RTTDrill RTTDrilldown(const MapContext& d, int64_t row, int64_t col);

// "/api/rtt": the edge list ("bad"=1: not OK only), or the drill-down of "r" and "c".
Reply rttView(const MapContext& d, const Query& query);
// "/api/rttmap": the PNG ("theme"=light for the light palette), or its metadata ("meta"=1).
Reply rttMapView(const MapContext& d, const Query& query);

}  // namespace hivrel
