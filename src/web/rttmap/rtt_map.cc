/*
 * Turns a snapshot of hosts' measured pairs into the latency map and keeps it cached. Names are
 * resolved to integer ids and laid out in grid order with a block size. Every own pair, plus every
 * mirrored one when mirroring is on, is then placed into a W x H matrix of worst codes. The result
 * is fingerprinted, and ensureMapFresh rebuilds it per status generation or every five seconds
 * under RTTMapCache's mutex, keeping the old result and its images when the fingerprint is
 * unchanged. Palette, gradient and metadata read a published result, which is not modified
 * afterwards.
 */
#include "web/rttmap/rtt_map.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "platform/clock.h"
#include "store/store.h"
#include "web/status/order.h"

namespace hivrel {
namespace {

// Indexed by severity: OK, WARN, CRIT. The blend colours, one per theme, are what mirrored cells
// are averaged with.
constexpr RTTColour kDark[3] = {{0x2e, 0xa0, 0x43}, {0xd2, 0x99, 0x22}, {0xf8, 0x51, 0x49}};
constexpr RTTColour kLight[3] = {{0x1a, 0x7f, 0x37}, {0x9a, 0x67, 0x00}, {0xcf, 0x22, 0x2e}};
constexpr RTTColour kDarkBlend = {0x12, 0x16, 0x1c};
constexpr RTTColour kLightBlend = {0xf6, 0xf8, 0xfa};

// Marks a name that has no entry of its own and only appears as some host's peer.
constexpr uint32_t kNoEntry = UINT32_MAX;

// The snapshot's names resolved once, so the map is built over integers: every distinct name
// gets an id in the order it is first met, and each entry's host and each pair's peer refer to
// it. The names view into the snapshot.
struct ResolvedNames {
  std::vector<std::string_view> names;  // by id
  std::vector<uint32_t> host;           // per entry
  std::vector<uint32_t> peer;           // per pair, the entries' pairs one after another
  std::vector<size_t> start;            // per entry, and one past the last: its first pair
};

// Example: entries a with pairs b, c and b with pair a give names a, b, c (ids 0, 1, 2), host [0,
// 1], peer [1, 2, 0] and start [0, 2, 3]. A host with two entries gets the same id for both.
ResolvedNames resolveNames(const std::vector<rttHostPairs>& snapshot) {
  ResolvedNames r;
  size_t pairs = 0;
  for (const rttHostPairs& h : snapshot) pairs += h.pairs.size();
  r.host.reserve(snapshot.size());
  r.peer.reserve(pairs);
  r.start.reserve(snapshot.size() + 1);
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(snapshot.size());
  // try_emplace inserts the next id only on a name's first sight; later lookups return the stored
  // id.
  auto idOf = [&](std::string_view name) {
    auto [it, added] = ids.try_emplace(name, static_cast<uint32_t>(r.names.size()));
    if (added) r.names.push_back(name);
    return it->second;
  };
  for (const rttHostPairs& h : snapshot) {
    r.host.push_back(idOf(h.host));
    r.start.push_back(r.peer.size());
    for (const RTTPair& p : h.pairs) r.peer.push_back(idOf(p.Host));
  }
  // The closing entry lets entry e's pairs be read as peer[start[e]] up to peer[start[e + 1]] for
  // every e, including the last.
  r.start.push_back(r.peer.size());
  return r;
}

struct GridLayout {
  std::vector<uint32_t> order;  // name ids in grid order
  size_t BSize = 1, W = 0;
};

// Full hosts before minimal ones, each group in natural order; names natural order finds equal
// (a7 and a07) fall back to byte order, so the order never depends on the snapshot's.
GridLayout layoutGrid(const std::vector<std::string_view>& names,
                      const std::set<std::string>& minimal) {
  struct key {
    bool minimal;
    std::string_view name;
    uint32_t id;
  };
  std::vector<key> keys;
  keys.reserve(names.size());
  // Builds a std::string per name because the set is keyed by std::string.
  for (uint32_t id = 0; id < names.size(); ++id) {
    keys.push_back({minimal.contains(std::string(names[id])), names[id], id});
  }
  std::sort(keys.begin(), keys.end(), [](const key& a, const key& b) {
    // When the groups differ, a sorts first exactly when b is minimal, which puts full hosts
    // ahead.
    if (a.minimal != b.minimal) return b.minimal;
    if (naturalCompare(a.name, b.name, false)) return true;
    if (naturalCompare(b.name, a.name, false)) return false;
    return a.name < b.name;
  });
  GridLayout l;
  l.order.reserve(keys.size());
  for (const key& k : keys) l.order.push_back(k.id);
  const size_t n = keys.size();
  // BSize = ceil(n / 1000), at least 1, and W = ceil(n / BSize). For 2500 hosts BSize is 3 and W
  // is 834; for 0 hosts BSize is 1 and W is 0. W never exceeds 1000.
  l.BSize = std::max<size_t>(1, (n + kMaxMapSide - 1) / kMaxMapSide);
  l.W = (n + l.BSize - 1) / l.BSize;
  return l;
}

// Calls mirror(to, from, code) for every pair (B, code) of entry `from` (host A) with a code
// below the failure codes where B has an entry `to` (the first of that name) whose own pairs
// have none for A.
template <typename Mirror>
void forEachMirrored(const std::vector<rttHostPairs>& snapshot, const ResolvedNames& r,
                     Mirror mirror) {
  // Maps each name id to an entry index. Walking backwards leaves the first entry of a duplicated
  // name, and peer-only names stay kNoEntry.
  std::vector<uint32_t> entry_of(r.names.size(), kNoEntry);
  for (size_t e = snapshot.size(); e-- > 0;) entry_of[r.host[e]] = static_cast<uint32_t>(e);
  const auto theirs = r.peer.begin();
  for (size_t a = 0; a < snapshot.size(); ++a) {
    const std::vector<RTTPair>& pairs = snapshot[a].pairs;
    for (size_t k = 0; k < pairs.size(); ++k) {
      // Failure and flap codes are never mirrored.
      if (pairs[k].Code >= kCodeSessionFailed) continue;
      // The entry of the peer that a measured; skipped when that peer never reported.
      const uint32_t b = entry_of[r.peer[r.start[a] + k]];
      if (b == kNoEntry) continue;
      // A host keeps at most 32 pairs: counting through them beats any search structure.
      if (std::count(theirs + r.start[b], theirs + r.start[b + 1], r.host[a]) == 0) {
        // Reached only when b names a's host nowhere, so a host's pair with itself is never
        // mirrored.
        mirror(b, a, pairs[k].Code);
      }
    }
  }
}

}  // namespace

RTTColour rttPalette(bool light, uint8_t severity) {
  // Severities above 2 are drawn as CRIT.
  return (light ? kLight : kDark)[severity > 2 ? 2 : severity];
}

RTTColour rttMirrored(bool light, uint8_t severity) {
  RTTColour c = rttPalette(light, severity);
  RTTColour blend = light ? kLightBlend : kDarkBlend;
  // Integer mean, rounding down. The light OK green (0x1a, 0x7f, 0x37) with the light blend (0xf6,
  // 0xf8, 0xfa) gives (0x88, 0xbb, 0x98).
  auto mean = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a + b) / 2); };
  return {mean(c.r, blend.r), mean(c.g, blend.g), mean(c.b, blend.b)};
}

// The layout alone, without codes, used for a drill-down when no map is cached. index maps each
// name to its position in Hosts.
RTTGrid buildRTTMapGrid(const std::vector<rttHostPairs>& snapshot,
                        const std::set<std::string>& minimal) {
  const ResolvedNames r = resolveNames(snapshot);
  const GridLayout l = layoutGrid(r.names, minimal);
  RTTGrid g;
  g.BSize = l.BSize;
  g.W = g.H = l.W;
  g.Hosts.reserve(l.order.size());
  g.index.reserve(l.order.size());
  for (uint32_t id : l.order) {
    g.index.emplace(r.names[id], g.Hosts.size());
    g.Hosts.emplace_back(r.names[id]);
  }
  return g;
}

std::vector<rttFilled> expandRTTPairs(const std::vector<rttHostPairs>& snapshot, bool synth) {
  std::vector<rttFilled> out;
  out.reserve(snapshot.size());
  for (const rttHostPairs& h : snapshot) out.push_back({h.host, h.pairs, {}});
  if (!synth) return out;
  // to and from are entry indices, so each mirrored pair lands on the first entry of the host that
  // lacks it and is named after the measuring host.
  forEachMirrored(snapshot, resolveNames(snapshot), [&](size_t to, size_t from, uint8_t code) {
    out[to].synth.push_back({snapshot[from].host, code});
  });
  return out;
}

RTTMapResult RTTMap(const std::vector<rttHostPairs>& snapshot, const std::set<std::string>& minimal,
                    const RTTThresholds& t, bool synth) {
  const ResolvedNames r = resolveNames(snapshot);
  const GridLayout l = layoutGrid(r.names, minimal);
  std::vector<size_t> block(r.names.size());
  // A name's block is its grid position divided by BSize: with BSize 3, positions 0 to 2 are block
  // 0 and 3 to 5 are block 1.
  for (size_t i = 0; i < l.order.size(); ++i) block[l.order[i]] = i / l.BSize;
  RTTMapResult m;
  m.BSize = l.BSize;
  m.W = m.H = l.W;
  // Every cell starts at 0, meaning no data, so any real code overwrites it.
  m.Codes.assign(m.W * m.H, 0);
  m.Synth.assign(m.W * m.H, 0);
  // The cell keeps the worst code; an own measurement wins over a mirrored one of equal value,
  // which makes the result independent of the order pairs are placed in.
  auto place = [&m](size_t row, size_t col, uint8_t code, bool mirrored) {
    const size_t cell = row * m.W + col;
    // Own codes win ties (>=), while mirrored ones must be strictly worse. With blocks many pairs
    // share a cell and only the worst survives; the cell is flagged mirrored only if that worst
    // came from mirroring.
    if (mirrored ? code > m.Codes[cell] : code >= m.Codes[cell]) {
      m.Codes[cell] = code;
      m.Synth[cell] = mirrored ? 1 : 0;
    }
    // MaxCode counts every placed code, failure codes included.
    m.MaxCode = std::max(m.MaxCode, code);
  };
  for (size_t e = 0; e < snapshot.size(); ++e) {
    const size_t row = block[r.host[e]];
    const std::vector<RTTPair>& pairs = snapshot[e].pairs;
    for (size_t k = 0; k < pairs.size(); ++k) {
      place(row, block[r.peer[r.start[e] + k]], pairs[k].Code, false);
    }
  }
  if (synth) {
    forEachMirrored(snapshot, r, [&](size_t to, size_t from, uint8_t code) {
      // Row of the host lacking the measurement, column of the host that took it.
      place(block[r.host[to]], block[r.host[from]], code, true);
    });
  }
  uint8_t max_latency = 0;
  for (uint8_t code : m.Codes) {
    // Empty cells and failure codes are skipped, so both ms labels stay 0 when no cell holds a
    // latency.
    if (code == 0 || code >= kCodeSessionFailed) continue;
    if (m.MinCode == 0 || code < m.MinCode) m.MinCode = code;
    max_latency = std::max(max_latency, code);
  }
  if (m.MinCode != 0) {
    m.MinMs = CodeMs(m.MinCode);
    m.MaxMs = CodeMs(max_latency);
  }
  const size_t side = std::max(m.W, m.H);
  // Px = 1000 / side rounded down, for example 333 for 3 hosts and 500 for 2; an empty map draws
  // one pixel.
  m.Px = side == 0 ? 1 : std::max<size_t>(1, kMaxMapSide / side);
  m.limits = t;
  m.WarnMs = CodeMs(t.warn);
  m.CritMs = CodeMs(t.crit);
  m.HardMs = CodeMs(t.hard);
  m.Hosts.reserve(l.order.size());
  for (uint32_t id : l.order) m.Hosts.emplace_back(r.names[id]);
  return m;
}

RTTMapResult RTTMap(const MapContext& d) {
  return RTTMap(rttPairsOf(d.snapshot), d.deps.store.MinimalSnapshot(), d.deps.rtt.rttThresholds(),
                d.deps.settings.env().rtt_synth);
}

// Hashes the dimensions, each host name closed by a zero byte (so "ab","c" and "a","bc" differ),
// every code and mirror flag, and the three thresholds in thousandths of a millisecond.
std::string mapFingerprint(const RTTMapResult& m) {
  uint64_t h = 14695981039346656037ull;
  auto byte = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  auto u32 = [&byte](uint64_t v) {
    // Feeds the low 32 bits, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(v >> shift));
  };
  u32(m.W);
  u32(m.H);
  u32(m.Px);
  u32(m.BSize);
  u32(m.Hosts.size());
  for (const std::string& host : m.Hosts) {
    for (char c : host) byte(static_cast<uint8_t>(c));
    byte(0);
  }
  for (uint8_t code : m.Codes) byte(code);
  for (uint8_t s : m.Synth) byte(s != 0 ? 1 : 0);
  for (double ms : {m.WarnMs, m.CritMs, m.HardMs}) {
    // Scales by 1000 and truncates toward zero.
    u32(static_cast<uint32_t>(static_cast<int64_t>(ms * 1000)));
  }
  std::string text;
  // Base-36 digits come out least significant first and are then reversed; a zero hash gives "0".
  do {
    text.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[h % 36]);
    h /= 36;
  } while (h != 0);
  std::reverse(text.begin(), text.end());
  return text;
}

void refreshMapLocked(RTTMapCache& c, std::shared_ptr<const RTTMapResult> result, std::string fp,
                      std::chrono::steady_clock::time_point now) {
  // With an equal fingerprint the existing result object and both images are kept, and only the
  // build time moves.
  if (c.result == nullptr || fp != c.fp) {
    c.result = std::move(result);
    c.fp = std::move(fp);
    c.png = {};
  }
  // Stamped on every call, so the five-second freshness restarts even when nothing changed.
  c.built = now;
}

void ensureMapFresh(const MapContext& d) {
  RTTMapCache& c = d.cache;
  const int64_t generation = d.snapshot.generation;
  {
    MutexLock lock(c.mu);
    // The map counts as fresh only when it was built from this generation less than kMapFreshFor
    // ago. The lock is released before building.
    if (c.result != nullptr && c.generation == generation &&
        d.deps.clock.Now() - c.built < kMapFreshFor) {
      return;
    }
  }
  // Built without the lock, so concurrent callers may each build; each then publishes under the
  // lock in turn.
  auto result = std::make_shared<const RTTMapResult>(RTTMap(d));
  std::string fp = mapFingerprint(*result);
  MutexLock lock(c.mu);
  // The generation is recorded even when the fingerprint matches and the old result is kept.
  c.generation = generation;
  refreshMapLocked(c, std::move(result), std::move(fp), d.deps.clock.Now());
}

std::shared_ptr<const RTTMapResult> cachedRTTGrid(RTTMapCache& c) {
  MutexLock lock(c.mu);
  // Returns a shared owner, so the caller's map survives a later rebuild replacing it.
  return c.result;
}

std::string RTTMapGradient(bool light, const RTTMapResult& m) {
  bool present[3] = {false, false, false};
  // Mirrored cells count too; empty cells do not.
  for (uint8_t code : m.Codes) {
    if (code != 0) present[SeverityOfCode(code, m.limits)] = true;
  }
  std::vector<RTTColour> colours;
  for (uint8_t s = 0; s < 3; ++s) {
    if (present[s]) colours.push_back(rttPalette(light, s));
  }
  if (colours.empty()) return "";
  // A single severity is repeated so the gradient still has stops at 0% and 100%.
  if (colours.size() == 1) colours.push_back(colours.front());
  std::string ramp = "linear-gradient(to right";
  for (size_t i = 0; i < colours.size(); ++i) {
    char stop[32];
    // Stops are evenly spaced: three colours sit at 0, 50 and 100 percent.
    double at = static_cast<double>(i) / static_cast<double>(colours.size() - 1) * 100;
    std::snprintf(stop, sizeof stop, ",#%02x%02x%02x %.3f%%", colours[i].r, colours[i].g,
                  colours[i].b, at);
    ramp += stop;
  }
  return ramp + ")";
}

RTTMapMeta metaFrom(bool light, const RTTMapResult& m) {
  RTTMapMeta meta;
  // N counts every name in the grid, including peers that never reported.
  meta.N = m.Hosts.size();
  meta.BSize = m.BSize;
  meta.W = m.W;
  meta.H = m.H;
  meta.Px = m.Px;
  meta.MaxCode = m.MaxCode;
  meta.WarnMs = m.WarnMs;
  meta.CritMs = m.CritMs;
  meta.HardMs = m.HardMs;
  meta.MinMs = m.MinMs;
  meta.MaxMs = m.MaxMs;
  meta.Ramp = RTTMapGradient(light, m);
  return meta;
}

RTTMapMeta getRTTMapMeta(const MapContext& d, bool light) {
  ensureMapFresh(d);
  std::shared_ptr<const RTTMapResult> result;
  std::string fp;
  {
    // Result and fingerprint are copied under one lock so that both describe the same build.
    MutexLock lock(d.cache.mu);
    result = d.cache.result;
    fp = d.cache.fp;
  }
  // The cached result never changes once published, so the ramp is read without the mutex.
  RTTMapMeta meta = metaFrom(light, *result);
  // Read from the current settings, not from the build.
  meta.Synth = d.deps.settings.env().rtt_synth;
  meta.Fp = std::move(fp);
  return meta;
}

}  // namespace hivrel
