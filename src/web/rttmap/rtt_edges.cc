// The latency map's lists: every measured edge, and the edges of one cell's neighbourhood.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "store/store.h"
#include "web/rttmap/rtt_map.h"

namespace hivrel {
namespace {

// The hosts of the drill window around `block`: all of them when they fit, else 10 centred on
// the block and moved to stay inside the list.
std::vector<std::string> drillWindow(const std::vector<std::string>& hosts, size_t bsize,
                                     int64_t block) {
  const int64_t n = static_cast<int64_t>(hosts.size());
  const int64_t span = static_cast<int64_t>(kDrillWindow);
  if (n <= span) return hosts;
  const int64_t b = static_cast<int64_t>(bsize);
  // Block indices count blocks of bsize hosts, so the window is centred on the block's middle
  // host. With 30 hosts, bsize 1 and block 29, the start is 29 + 0 - 5 = 24, clamped to 30 - 10 =
  // 20; block 0 gives -5, clamped to 0.
  int64_t start = std::clamp<int64_t>(block * b + b / 2 - span / 2, 0, n - span);
  return {hosts.begin() + start, hosts.begin() + start + span};
}

// Returns the first pair naming host, found by a linear scan, or null when the list has none.
const RTTPair* pairFor(const std::vector<RTTPair>& pairs, std::string_view host) {
  auto it =
      std::find_if(pairs.begin(), pairs.end(), [&](const RTTPair& p) { return p.Host == host; });
  return it == pairs.end() ? nullptr : &*it;
}

}  // namespace

// Flap and failure codes (kCodeSessionFailed and above) keep their hexadecimal code but carry 0 ms
// and the Flap flag.
RTTEdge rttEdge(std::string from, std::string to, uint8_t code, bool synth, uint8_t warn,
                uint8_t crit) {
  RTTEdge e;
  e.From = std::move(from);
  e.To = std::move(to);
  e.Code = CodeHex(code);
  e.Ms = code < kCodeSessionFailed ? CodeMs(code) : 0;
  e.Status = SeverityOfCode(code, RTTThresholds{warn, crit, crit});
  e.Flap = code >= kCodeSessionFailed;
  e.Synth = synth;
  return e;
}

// Splits the pairs into those at or above the warn code and the rest, each list capped at
// kMaxRTTEdges in snapshot order. As many of the rest as still fit are then appended after the bad
// ones.
std::vector<RTTEdge> RTTEdges(const std::vector<rttHostPairs>& snapshot, const RTTThresholds& t) {
  std::vector<RTTEdge> bad, good;
  for (const rttHostPairs& h : snapshot) {
    // Scanning stops only once both lists are full; while one is full the other may still grow.
    if (bad.size() >= kMaxRTTEdges && good.size() >= kMaxRTTEdges) break;
    for (const RTTPair& p : h.pairs) {
      std::vector<RTTEdge>& list = p.Code >= t.warn ? bad : good;
      if (list.size() < kMaxRTTEdges)
        list.push_back(rttEdge(h.host, p.Host, p.Code, false, t.warn, t.crit));
    }
  }
  // Cannot underflow, because bad never exceeds the cap. With 19990 bad edges, only the first 10
  // others are kept.
  const size_t room = kMaxRTTEdges - bad.size();
  if (good.size() > room) good.resize(room);
  bad.insert(bad.end(), std::make_move_iterator(good.begin()), std::make_move_iterator(good.end()));
  return bad;
}

RTTDrill RTTDrilldown(const std::vector<rttHostPairs>& snapshot,
                      const std::vector<std::string>& hosts, size_t bsize, size_t w, size_t h,
                      int64_t row, int64_t col, const RTTThresholds& t, bool synth) {
  RTTDrill out;
  // row and col are block indices into the grid of h rows and w columns. Anything outside gives
  // empty lists rather than an error.
  if (row < 0 || col < 0 || static_cast<uint64_t>(row) >= h || static_cast<uint64_t>(col) >= w) {
    return out;
  }
  out.From = drillWindow(hosts, bsize, row);
  out.To = drillWindow(hosts, bsize, col);
  // Maps each host name to its own pairs; emplace keeps the first entry of a host that appears
  // twice. The views point into snapshot, which outlives this call.
  std::unordered_map<std::string_view, const std::vector<RTTPair>*> pairs_of;
  for (const rttHostPairs& hp : snapshot) pairs_of.emplace(hp.host, &hp.pairs);
  const std::set<std::string_view> to(out.To.begin(), out.To.end());

  // Own measurements: every pair of a row-window host whose peer lies in the column window, in
  // window order and then pair order.
  for (const std::string& a : out.From) {
    auto own = pairs_of.find(a);
    if (own == pairs_of.end()) continue;
    for (const RTTPair& p : *own->second) {
      if (to.contains(p.Host))
        out.Edges.push_back(rttEdge(a, p.Host, p.Code, false, t.warn, t.crit));
    }
  }
  if (!synth) return out;
  // Mirrored edges: a -> b is added from b's own measurement of a when a has none of b. That code
  // must be below the failure codes, and a host with no entry gets no mirrored edges in either
  // direction.
  for (const std::string& a : out.From) {
    auto own = pairs_of.find(a);
    if (own == pairs_of.end()) continue;
    for (const std::string& b : out.To) {
      if (b == a || pairFor(*own->second, b) != nullptr) continue;
      auto theirs = pairs_of.find(b);
      if (theirs == pairs_of.end()) continue;
      const RTTPair* back = pairFor(*theirs->second, a);
      if (back != nullptr && back->Code < kCodeSessionFailed) {
        out.Edges.push_back(rttEdge(a, b, back->Code, true, t.warn, t.crit));
      }
    }
  }
  return out;
}

RTTDrill RTTDrilldown(const MapContext& d, int64_t row, int64_t col) {
  // The pairs are read fresh even when the cached grid is older, so grid hosts missing from this
  // snapshot contribute no edges.
  std::vector<rttHostPairs> snapshot = rttPairsOf(d.snapshot);
  const RTTThresholds t = d.deps.rtt.rttThresholds();
  const bool synth = d.deps.settings.env().rtt_synth;
  // The cached grid keeps coordinates aligned with the drawn image. Without one, a grid is built
  // for this call only and not stored.
  if (std::shared_ptr<const RTTMapResult> m = cachedRTTGrid(d.cache)) {
    return RTTDrilldown(snapshot, m->Hosts, m->BSize, m->W, m->H, row, col, t, synth);
  }
  RTTGrid g = buildRTTMapGrid(snapshot, d.deps.store.MinimalSnapshot());
  return RTTDrilldown(snapshot, g.Hosts, g.BSize, g.W, g.H, row, col, t, synth);
}

}  // namespace hivrel
