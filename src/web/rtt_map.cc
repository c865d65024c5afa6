/*
 * Builds the round-trip latency map from the cache's per-host pair snapshot. buildRTTMapGrid sorts
 * every host seen into one axis and groups the hosts into square blocks. expandRTTPairs can add
 * synthetic reverse pairs, and RTTMap folds all pairs into per-cell codes with their millisecond
 * range. The result is fingerprinted and cached in the dashboard's RTTMapCache under its mutex. It
 * is rebuilt when the cache generation changes or the entry is older than kMapFreshFor, and an
 * unchanged fingerprint keeps the cached PNG. The metadata and colour ramp are derived from the
 * cached result.
 */
#include "web/rtt_map.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "config/settings.h"
#include "latency/rtt_table.h"
#include "platform/clock.h"
#include "store/store.h"
#include "web/dashboard.h"
#include "web/order.h"

namespace hivrel {
namespace {

constexpr RTTColour kDark[3] = {{0x2e, 0xa0, 0x43}, {0xd2, 0x99, 0x22}, {0xf8, 0x51, 0x49}};
constexpr RTTColour kLight[3] = {{0x1a, 0x7f, 0x37}, {0x9a, 0x67, 0x00}, {0xcf, 0x22, 0x2e}};
constexpr RTTColour kDarkBlend = {0x12, 0x16, 0x1c};
constexpr RTTColour kLightBlend = {0xf6, 0xf8, 0xfa};

bool hasPairFor(const std::vector<RTTPair>& pairs, std::string_view host) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const RTTPair& p) { return p.Host == host; });
}

}  // namespace

RTTColour rttPalette(bool light, uint8_t severity) {
  // A severity above 2 is clamped to 2.
  return (light ? kLight : kDark)[severity > 2 ? 2 : severity];
}

RTTColour rttMirrored(bool light, uint8_t severity) {
  RTTColour c = rttPalette(light, severity);
  RTTColour blend = light ? kLightBlend : kDarkBlend;
  // Integer halving of each channel, for example 200 and 100 give 150.
  auto mean = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a + b) / 2); };
  return {mean(c.r, blend.r), mean(c.g, blend.g), mean(c.b, blend.b)};
}

RTTGrid buildRTTMapGrid(const std::vector<rttHostPairs>& snapshot,
                        const std::set<std::string>& minimal) {
  RTTGrid g;
  // These are views into the snapshot's strings, so the snapshot must outlive this set until the
  // names are copied into Hosts.
  std::unordered_set<std::string_view> names;
  for (const rttHostPairs& h : snapshot) {
    names.insert(h.host);
    // Hosts that appear only as pair targets get a row and column too.
    for (const RTTPair& p : h.pairs) names.insert(p.Host);
  }
  g.Hosts.assign(names.begin(), names.end());
  // Names natural order finds equal (a7 and a07) fall back to byte order.
  std::sort(g.Hosts.begin(), g.Hosts.end(), [&](const std::string& a, const std::string& b) {
    bool ma = minimal.contains(a), mb = minimal.contains(b);
    // Minimal hosts sort after all others; within each group the order is natural, then byte
    // order.
    if (ma != mb) return mb;
    if (naturalCompare(a, b, false)) return true;
    if (naturalCompare(b, a, false)) return false;
    return a < b;
  });
  const size_t n = g.Hosts.size();
  g.Index.reserve(n);
  for (size_t i = 0; i < n; ++i) g.Index.emplace(g.Hosts[i], i);
  // BSize is the number of hosts per block, at least 1, so that the side never exceeds
  // kMaxMapSide. With n up to kMaxMapSide, BSize is 1 and each host has its own cell. With no
  // hosts, BSize is 1 and W and H are 0.
  g.BSize = std::max<size_t>(1, (n + kMaxMapSide - 1) / kMaxMapSide);
  g.W = g.H = (n + g.BSize - 1) / g.BSize;
  return g;
}

std::vector<rttFilled> expandRTTPairs(const std::vector<rttHostPairs>& snapshot, bool synth) {
  std::vector<rttFilled> out;
  out.reserve(snapshot.size());
  // Maps each snapshot host to its position in `out`; the keys are views into the snapshot.
  std::unordered_map<std::string_view, size_t> at;
  for (const rttHostPairs& h : snapshot) {
    at.emplace(h.host, out.size());
    out.push_back({h.host, h.pairs, {}});
  }
  if (!synth) return out;
  for (const rttHostPairs& a : snapshot) {
    for (const RTTPair& p : a.pairs) {
      // Pairs whose code is kCodeSessionFailed or higher never produce a synthetic reverse pair.
      if (p.Code >= kCodeSessionFailed) continue;
      auto b = at.find(p.Host);
      // A reverse pair is added to b only when b is in the snapshot and reports nothing for a. It
      // carries a's code toward a.
      if (b == at.end() || hasPairFor(out[b->second].pairs, a.host)) continue;
      out[b->second].synth.push_back({a.host, p.Code});
    }
  }
  return out;
}

RTTMapResult RTTMap(const std::vector<rttHostPairs>& snapshot,
                    const std::set<std::string>& minimal, const RTTThresholds& t, bool synth) {
  RTTGrid g = buildRTTMapGrid(snapshot, minimal);
  RTTMapResult m;
  m.BSize = g.BSize;
  m.W = g.W;
  m.H = g.H;
  m.Codes.assign(m.W * m.H, 0);
  m.Synth.assign(m.W * m.H, 0);
  for (const rttFilled& f : expandRTTPairs(snapshot, synth)) {
    // The row is the block holding the reporting host; columns come from each pair's target host.
    const size_t row = g.Index.at(f.host) / m.BSize;
    auto cellOf = [&](const RTTPair& p) -> uint8_t* {
      auto col = g.Index.find(p.Host);
      return col == g.Index.end() ? nullptr : &m.Codes[row * m.W + col->second / m.BSize];
    };
    for (const RTTPair& p : f.pairs) {
      uint8_t* cell = cellOf(p);
      if (cell == nullptr) continue;
      // A measured pair wins a tie and clears the synthetic mark. A synthetic pair below only
      // replaces a strictly lower code, so measured values take precedence within a cell.
      if (p.Code >= *cell) {
        *cell = p.Code;
        m.Synth[cell - m.Codes.data()] = 0;
      }
      // MaxCode counts every code, including the session-failure codes.
      m.MaxCode = std::max(m.MaxCode, p.Code);
    }
    for (const RTTPair& p : f.synth) {
      uint8_t* cell = cellOf(p);
      if (cell == nullptr) continue;
      if (p.Code > *cell) {
        *cell = p.Code;
        m.Synth[cell - m.Codes.data()] = 1;
      }
      m.MaxCode = std::max(m.MaxCode, p.Code);
    }
  }
  uint8_t max_latency = 0;
  for (uint8_t code : m.Codes) {
    // Empty cells (0) and failure codes are left out, so MinMs and MaxMs span only measured
    // latencies; they stay unset when there are none.
    if (code == 0 || code >= kCodeSessionFailed) continue;
    if (m.MinCode == 0 || code < m.MinCode) m.MinCode = code;
    max_latency = std::max(max_latency, code);
  }
  if (m.MinCode != 0) {
    m.MinMs = CodeMs(m.MinCode);
    m.MaxMs = CodeMs(max_latency);
  }
  const size_t side = std::max(m.W, m.H);
  // Px is the pixel size per cell that keeps the longer side within kMaxMapSide, at least 1; an
  // empty map gets 1.
  m.Px = side == 0 ? 1 : std::max<size_t>(1, kMaxMapSide / side);
  m.Limits = t;
  m.WarnMs = CodeMs(t.warn);
  m.CritMs = CodeMs(t.crit);
  m.HardMs = CodeMs(t.hard);
  m.Hosts = std::move(g.Hosts);
  return m;
}

RTTMapResult RTTMap(Dashboard& d) {
  return RTTMap(d.cache.snapshotRTTPairs(), d.deps.store.MinimalSnapshot(),
                d.deps.rtt.rttThresholds(), d.deps.settings.env().rtt_synth);
}

std::string mapFingerprint(const RTTMapResult& m) {
  // A 64-bit xor-then-multiply byte hash over everything the rendered map depends on. Two results
  // with the same fingerprint draw the same image.
  uint64_t h = 14695981039346656037ull;
  auto byte = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  auto u32 = [&byte](uint64_t v) {
    // Hashes the low four bytes of the value, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(v >> shift));
  };
  u32(m.W);
  u32(m.H);
  u32(m.Px);
  u32(m.BSize);
  u32(m.Hosts.size());
  for (const std::string& host : m.Hosts) {
    for (char c : host) byte(static_cast<uint8_t>(c));
    // The zero byte ends each name, so that "ab","c" and "a","bc" hash differently.
    byte(0);
  }
  for (uint8_t code : m.Codes) byte(code);
  for (uint8_t s : m.Synth) byte(s != 0 ? 1 : 0);
  for (double ms : {m.WarnMs, m.CritMs, m.HardMs}) {
    // The thresholds are hashed as whole thousandths of a millisecond.
    u32(static_cast<uint32_t>(static_cast<int64_t>(ms * 1000)));
  }
  std::string text;
  do {
    // Writes the hash in base 36, least significant digit first; the reverse below puts the most
    // significant digit first.
    text.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[h % 36]);
    h /= 36;
  } while (h != 0);
  std::reverse(text.begin(), text.end());
  return text;
}

void refreshMapLocked(RTTMapCache& c, std::shared_ptr<const RTTMapResult> result, std::string fp,
                      std::chrono::steady_clock::time_point now) {
  // With an equal fingerprint, the old result and its rendered PNG are kept, and only the build
  // time moves forward.
  if (c.result == nullptr || fp != c.fp) {
    c.result = std::move(result);
    c.fp = std::move(fp);
    c.png = {};
  }
  c.built = now;
}

void ensureMapFresh(Dashboard& d) {
  RTTMapCache& c = d.rttmap;
  // Read before the build, so a cache change during the build leaves an older generation stored
  // here and causes another rebuild later.
  const int64_t generation = d.cache.generation();
  {
    MutexLock lock(c.mu);
    if (c.result != nullptr && c.generation == generation &&
        d.deps.clock.Now() - c.built < kMapFreshFor) {
      return;
    }
  }
  // Built without holding the mutex, so concurrent callers may each build. The last one to take
  // the lock installs its result.
  auto result = std::make_shared<const RTTMapResult>(RTTMap(d));
  std::string fp = mapFingerprint(*result);
  MutexLock lock(c.mu);
  c.generation = generation;
  refreshMapLocked(c, std::move(result), std::move(fp), d.deps.clock.Now());
}

// Empty until ensureMapFresh has stored a first result.
std::shared_ptr<const RTTMapResult> cachedRTTGrid(RTTMapCache& c) {
  MutexLock lock(c.mu);
  return c.result;
}

std::string RTTMapGradient(bool light, const RTTMapResult& m) {
  bool present[3] = {false, false, false};
  for (uint8_t code : m.Codes) {
    // Marks each severity that has a filled cell; empty cells are skipped.
    if (code != 0) present[SeverityOfCode(code, m.Limits)] = true;
  }
  std::vector<RTTColour> colours;
  for (uint8_t s = 0; s < 3; ++s) {
    if (present[s]) colours.push_back(rttPalette(light, s));
  }
  if (colours.empty()) return "";
  // A single colour is repeated so that the gradient still has two stops, at 0% and 100%. With
  // three colours the stops are at 0%, 50% and 100%.
  if (colours.size() == 1) colours.push_back(colours.front());
  std::string ramp = "linear-gradient(to right";
  for (size_t i = 0; i < colours.size(); ++i) {
    char stop[32];
    double at = static_cast<double>(i) / static_cast<double>(colours.size() - 1) * 100;
    std::snprintf(stop, sizeof stop, ",#%02x%02x%02x %.3f%%", colours[i].r, colours[i].g,
                  colours[i].b, at);
    ramp += stop;
  }
  return ramp + ")";
}

RTTMapMeta metaFrom(bool light, const RTTMapResult& m) {
  RTTMapMeta meta;
  // N is the number of hosts in the map, not the number of cells.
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

RTTMapMeta getRTTMapMeta(Dashboard& d, bool light) {
  // After ensureMapFresh the cached result is set, so it is dereferenced below without a check.
  ensureMapFresh(d);
  std::shared_ptr<const RTTMapResult> result;
  std::string fp;
  {
    MutexLock lock(d.rttmap.mu);
    result = d.rttmap.result;
    fp = d.rttmap.fp;
  }
  // The cached result never changes once published, so the ramp is read without the mutex.
  RTTMapMeta meta = metaFrom(light, *result);
  // Synth is read from the current settings, not from the cached result.
  meta.Synth = d.deps.settings.env().rtt_synth;
  meta.Fp = std::move(fp);
  return meta;
}

}  // namespace hivrel
