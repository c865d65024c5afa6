#include "web/rttmap/rtt_map.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/rttmap/rtt_png_decode.h"
#include "web/status/order.h"

namespace hivrel {
namespace {

const RTTThresholds kLimits{150, 176, 224};

// "h" and the number (built by appending, which g++ 12 does not misread as an overlap).
std::string hostName(size_t i) {
  std::string name = "h";
  name += std::to_string(i);
  return name;
}

// `n` hosts named h1..hn, none with pairs.
std::vector<rttHostPairs> fleet(size_t n) {
  std::vector<rttHostPairs> out;
  for (size_t i = 1; i <= n; ++i) out.push_back({hostName(i), {}});
  return out;
}

RTTMapResult mapOf(const std::vector<rttHostPairs>& snap, bool synth = true,
                   const std::set<std::string>& minimal = {}) {
  return RTTMap(snap, minimal, kLimits, synth);
}

// The cell of row host `from` and column host `to` in a map with one host per block.
uint8_t cell(const RTTMapResult& m, const std::string& from, const std::string& to,
             bool* synth = nullptr) {
  size_t r = std::find(m.Hosts.begin(), m.Hosts.end(), from) - m.Hosts.begin();
  size_t c = std::find(m.Hosts.begin(), m.Hosts.end(), to) - m.Hosts.begin();
  if (synth != nullptr) *synth = m.Synth[r * m.W + c] != 0;
  return m.Codes[r * m.W + c];
}

TEST(RTTMapTest, GridSizeFoldsLargeFleetsIntoBlocks) {
  struct Case {
    size_t n, bsize, w, px;
  } cases[] = {
      {0, 1, 0, 1},       {1, 1, 1, 1000},   {4, 1, 4, 250},    {600, 1, 600, 1},
      {1000, 1, 1000, 1}, {1001, 2, 501, 1}, {2500, 3, 834, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    RTTMapResult m = mapOf(fleet(c.n));
    EXPECT_EQ(m.Hosts.size(), c.n);
    EXPECT_EQ(m.BSize, c.bsize);
    EXPECT_EQ(m.W, c.w);
    EXPECT_EQ(m.H, c.w);
    EXPECT_EQ(m.Px, c.px);
    EXPECT_EQ(m.Codes.size(), c.w * c.w);
  }
}

TEST(RTTMapTest, GridOrderPutsMinimalHostsLastAndKnowsPeersOnlyNamed) {
  std::vector<rttHostPairs> snap = {
      {"web10", {{"db", 150}}}, {"web2", {}}, {"stub1", {}}, {"alpha", {}}};
  RTTGrid g = buildRTTMapGrid(snap, {"stub1", "alpha"});
  EXPECT_EQ(g.Hosts, (std::vector<std::string>{"db", "web2", "web10", "alpha", "stub1"}));
  EXPECT_EQ(g.index.at("web10"), 2u);
  EXPECT_EQ(g.W, 5u);
}

TEST(RTTMapTest, OneSidedLinkIsMirroredUntilTheOtherSideMeasures) {
  std::vector<rttHostPairs> snap = {{"a", {{"b", 150}}}, {"b", {}}};
  bool synth = false;
  RTTMapResult m = mapOf(snap);
  EXPECT_EQ(cell(m, "a", "b", &synth), 150);
  EXPECT_FALSE(synth);
  EXPECT_EQ(cell(m, "b", "a", &synth), 150);
  EXPECT_TRUE(synth);

  snap[1].pairs = {{"a", 140}};
  m = mapOf(snap);
  EXPECT_EQ(cell(m, "b", "a", &synth), 140);
  EXPECT_FALSE(synth);

  // Switched off, nothing is mirrored.
  snap[1].pairs = {};
  EXPECT_EQ(cell(mapOf(snap, false), "b", "a"), 0);
  for (const rttFilled& f : expandRTTPairs(snap, false)) EXPECT_TRUE(f.synth.empty());
}

TEST(RTTMapTest, FailuresAndUnknownPeersAreNotMirrored) {
  std::vector<rttHostPairs> snap = {
      {"a", {{"b", 254}, {"c", 120}, {"ghost", 100}}}, {"b", {}}, {"c", {{"x", 90}}}};
  std::vector<rttFilled> filled = expandRTTPairs(snap, true);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_TRUE(filled[1].synth.empty());  // b: a's measurement of it failed
  EXPECT_EQ(filled[2].synth, (std::vector<RTTPair>{{"a", 120}}));
  // "ghost" is only a peer: it gets a column but no row of its own values.
  RTTMapResult m = mapOf(snap);
  EXPECT_EQ(cell(m, "ghost", "a"), 0);
}

TEST(RTTMapTest, BlockShowsWorstCodeAndOwnMeasurementBeatsEqualMirror) {
  // 1001 hosts fold into blocks of two: h1 and h2 share the first, h3 and h4 the second.
  std::vector<rttHostPairs> snap = fleet(1001);
  ASSERT_EQ(mapOf(snap).Hosts[1], "h2");
  // h1 measures h3 at 150; h3 measures nothing back, so (h3, h1) is mirrored at 150 ...
  snap[0].pairs = {{"h3", 150}};
  // ... until h2, in h1's block, measures h3's block at exactly 150 as well.
  RTTMapResult m = mapOf(snap);
  EXPECT_EQ(m.Codes[1 * m.W + 0], 150);
  EXPECT_EQ(m.Synth[1 * m.W + 0], 1);
  snap[3].pairs = {{"h1", 150}};  // h4 shares h3's block
  m = mapOf(snap);
  EXPECT_EQ(m.Codes[1 * m.W + 0], 150);
  EXPECT_EQ(m.Synth[1 * m.W + 0], 0);
  // A worse measurement anywhere in the block wins.
  snap[2].pairs = {{"h2", 200}};
  m = mapOf(snap);
  EXPECT_EQ(m.Codes[1 * m.W + 0], 200);
  EXPECT_EQ(m.MaxCode, 200);
}

// A fleet of 400 reporting hosts out of about 1300 names (so blocks of two), each measuring up
// to 32 random peers, itself or one peer twice now and then, with a few codes so that own and
// mirrored values often tie; "h7" and "h07" tie in natural order.
std::vector<rttHostPairs> randomFleet(std::mt19937& rng, std::set<std::string>& minimal) {
  auto name = [&rng] {
    const size_t i = rng() % 1300;
    return i % 50 == 0 && rng() % 2 == 0 ? "h0" + std::to_string(i) : hostName(i);
  };
  const uint8_t codes[] = {100, 120, 150, 150, 176, 200, 253, 254};
  std::set<std::string> reporting;
  while (reporting.size() < 400) reporting.insert(name());
  std::vector<rttHostPairs> snap;
  for (const std::string& host : reporting) {
    rttHostPairs h{host, {}};
    for (size_t k = rng() % 33; k > 0; --k) h.pairs.push_back({name(), codes[rng() % 8]});
    if (rng() % 10 == 0) h.pairs.push_back({host, 120});
    if (rng() % 10 == 0 && !h.pairs.empty()) h.pairs.push_back(h.pairs.front());
    snap.push_back(std::move(h));
  }
  std::shuffle(snap.begin(), snap.end(), rng);
  for (int i = 0; i < 150; ++i) minimal.insert(name());
  return snap;
}

// The mirrored pairs of every entry, straight from the rule: string compares and scans.
std::vector<std::vector<RTTPair>> mirroredPairs(const std::vector<rttHostPairs>& snap) {
  std::vector<std::vector<RTTPair>> out(snap.size());
  for (const rttHostPairs& a : snap) {
    for (const RTTPair& p : a.pairs) {
      if (p.Code >= 253) continue;
      for (size_t b = 0; b < snap.size(); ++b) {
        if (snap[b].host != p.Host) continue;
        bool measured = false;
        for (const RTTPair& back : snap[b].pairs) measured = measured || back.Host == a.host;
        if (!measured) out[b].push_back({a.host, p.Code});
        break;
      }
    }
  }
  return out;
}

TEST(RTTMapTest, RandomFleetsMatchAStraightforwardBuild) {
  std::mt19937 rng(20250207);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> minimal;
    const std::vector<rttHostPairs> snap = randomFleet(rng, minimal);
    const bool synth = round != 3;
    const RTTMapResult m = mapOf(snap, synth, minimal);
    ASSERT_EQ(m.BSize, 2u);

    // The grid holds every name once, full hosts first, each group in natural order.
    std::set<std::string> names;
    for (const rttHostPairs& h : snap) {
      names.insert(h.host);
      for (const RTTPair& p : h.pairs) names.insert(p.Host);
    }
    EXPECT_EQ(std::set<std::string>(m.Hosts.begin(), m.Hosts.end()), names);
    EXPECT_EQ(m.Hosts.size(), names.size());
    for (size_t i = 1; i < m.Hosts.size(); ++i) {
      const std::string &a = m.Hosts[i - 1], &b = m.Hosts[i];
      const bool ma = minimal.contains(a), mb = minimal.contains(b);
      EXPECT_TRUE(ma < mb || (ma == mb && !naturalCompare(b, a, false) &&
                              (naturalCompare(a, b, false) || a < b)))
          << a << " before " << b;
    }
    EXPECT_EQ(buildRTTMapGrid(snap, minimal).Hosts, m.Hosts);

    std::vector<std::vector<RTTPair>> mirrored(snap.size());
    if (synth) mirrored = mirroredPairs(snap);
    std::vector<rttFilled> filled = expandRTTPairs(snap, synth);
    ASSERT_EQ(filled.size(), snap.size());
    for (size_t e = 0; e < snap.size(); ++e) EXPECT_EQ(filled[e].synth, mirrored[e]) << e;

    // Own pairs first, then mirrored ones, each cell by the placing rule.
    std::map<std::string, size_t> block;
    for (size_t i = 0; i < m.Hosts.size(); ++i) block[m.Hosts[i]] = i / m.BSize;
    std::vector<uint8_t> codes(m.W * m.H, 0), synths(m.W * m.H, 0);
    uint8_t max_code = 0;
    for (size_t e = 0; e < snap.size(); ++e) {
      for (bool mirror : {false, true}) {
        for (const RTTPair& p : mirror ? mirrored[e] : snap[e].pairs) {
          const size_t cell = block[snap[e].host] * m.W + block[p.Host];
          if (p.Code > codes[cell] || (!mirror && p.Code == codes[cell])) {
            codes[cell] = p.Code;
            synths[cell] = mirror;
          }
          max_code = std::max(max_code, p.Code);
        }
      }
    }
    EXPECT_EQ(m.Codes, codes);
    EXPECT_EQ(m.Synth, synths);
    EXPECT_EQ(m.MaxCode, max_code);
  }
}

TEST(RTTMapTest, FailureCodeCountsInMaxCodeButNotInMilliseconds) {
  std::vector<rttHostPairs> snap = {
      {"a", {{"b", 254}, {"c", 113}}}, {"b", {{"c", 150}}}, {"c", {}}};
  RTTMapResult m = mapOf(snap);
  EXPECT_EQ(cell(m, "a", "b"), 254);
  EXPECT_EQ(m.MaxCode, 254);
  EXPECT_EQ(m.MinCode, 113);
  EXPECT_DOUBLE_EQ(m.MinMs, CodeMs(113));
  EXPECT_DOUBLE_EQ(m.MaxMs, CodeMs(150));
  EXPECT_DOUBLE_EQ(m.WarnMs, CodeMs(150));
  EXPECT_DOUBLE_EQ(m.HardMs, CodeMs(224));

  RTTMapResult none = mapOf(fleet(3));
  EXPECT_EQ(none.MinCode, 0);
  EXPECT_EQ(none.MinMs, 0);
  EXPECT_EQ(none.MaxMs, 0);
}

TEST(RTTMapTest, RampListsThePresentSeveritiesInOrder) {
  struct Case {
    std::vector<RTTPair> pairs;
    bool light;
    std::string ramp;
  } cases[] = {
      {{}, false, ""},
      {{{"b", 100}}, false, "linear-gradient(to right,#2ea043 0.000%,#2ea043 100.000%)"},
      {{{"b", 100}, {"c", 160}, {"d", 254}},
       false,
       "linear-gradient(to right,#2ea043 0.000%,#d29922 50.000%,#f85149 100.000%)"},
      {{{"b", 100}, {"c", 200}}, true, "linear-gradient(to right,#1a7f37 0.000%,#cf222e 100.000%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ramp);
    RTTMapResult m = mapOf({{"a", c.pairs}}, false);
    EXPECT_EQ(RTTMapGradient(c.light, m), c.ramp);
    EXPECT_EQ(metaFrom(c.light, m).Ramp, c.ramp);
  }
}

TEST(RTTMapTest, FingerprintChangesOnlyWithWhatIsDrawn) {
  std::vector<rttHostPairs> snap = {{"a", {{"b", 150}, {"c", 120}}}, {"b", {}}, {"c", {}}};
  const std::string fp = mapFingerprint(mapOf(snap));
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(mapFingerprint(mapOf(snap)), fp);

  // The same cells from a line in another order, or from a snapshot in another order.
  std::vector<rttHostPairs> same = {{"c", {}}, {"b", {}}, {"a", {{"c", 120}, {"b", 150}}}};
  EXPECT_EQ(mapFingerprint(mapOf(same)), fp);

  std::vector<rttHostPairs> code = snap;
  code[0].pairs[0].Code = 151;
  std::vector<rttHostPairs> measured = snap;  // b's own 150 replaces the mirrored one
  measured[1].pairs = {{"a", 150}};
  std::vector<rttHostPairs> renamed = snap;
  renamed[2].host = "d";
  renamed[0].pairs[1].Host = "d";
  RTTMapResult limits = mapOf(snap);
  limits.WarnMs = CodeMs(151);
  for (const RTTMapResult& m : {mapOf(code), mapOf(measured), mapOf(renamed), limits}) {
    EXPECT_NE(mapFingerprint(m), fp);
  }
}

TEST(RTTMapTest, ImageOfAnEmptyGridIsOneTransparentPixel) {
  RTTMapResult m = mapOf({});
  EXPECT_EQ(m.Hosts.size(), 0u);
  EXPECT_EQ(RTTMapGradient(false, m), "");
  std::optional<std::string> png = RenderRTTMapPNG(false, m);
  ASSERT_TRUE(png.has_value());
  std::optional<testing::DecodedPNG> img = testing::decodePNG(*png);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1u);
  EXPECT_EQ(img->height, 1u);
  EXPECT_EQ(img->at(0, 0), 0u);
}

TEST(RTTMapTest, ImagePaintsCellsInTheThemeColoursAndBlendsMirroredOnes) {
  // a->b OK (b->a mirrored), a->c WARN, c->a FAIL; d reports nothing.
  std::vector<rttHostPairs> snap = {
      {"a", {{"b", 100}, {"c", 160}}}, {"b", {}}, {"c", {{"a", 254}}}, {"d", {}}};
  RTTMapResult m = mapOf(snap);
  ASSERT_EQ(m.Px, 250u);
  struct Case {
    bool light;
    uint32_t ok, warn, crit, mirrored_ok;
  } cases[] = {
      {false, 0x2ea043ff, 0xd29922ff, 0xf85149ff, 0x205b2fff},
      {true, 0x1a7f37ff, 0x9a6700ff, 0xcf222eff, 0x88bb98ff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.light);
    std::optional<std::string> png = RenderRTTMapPNG(c.light, m);
    ASSERT_TRUE(png.has_value());
    std::optional<testing::DecodedPNG> img = testing::decodePNG(*png);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 1000u);
    EXPECT_EQ(img->height, 1000u);
    // Rows and columns a, b, c, d; every corner of a cell has its colour.
    for (uint32_t edge : {0u, 249u}) {
      EXPECT_EQ(img->at(250 + edge, edge), c.ok);           // a -> b
      EXPECT_EQ(img->at(500 + edge, edge), c.warn);         // a -> c
      EXPECT_EQ(img->at(edge, 500 + edge), c.crit);         // c -> a
      EXPECT_EQ(img->at(edge, 250 + edge), c.mirrored_ok);  // b -> a, mirrored
      EXPECT_EQ(img->at(750 + edge, 750 + edge), 0u);       // d -> d: nothing
      EXPECT_EQ(img->at(edge, edge), 0u);                   // a -> a
    }
  }
}

TEST(RTTEdgesTest, EdgeCarriesCodeMillisecondsSeverityAndFlap) {
  struct Case {
    uint8_t code;
    std::string hex;
    double ms;
    uint8_t status;
    bool flap;
  } cases[] = {
      {113, "71", CodeMs(113), 0, false},
      {150, "96", CodeMs(150), 1, false},
      {176, "B0", CodeMs(176), 2, false},
      {253, "FD", 0, 2, true},
      {254, "FE", 0, 2, true},
      {255, "FF", 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(rttEdge("a", "b", c.code, true, 150, 176),
              (RTTEdge{"a", "b", c.hex, c.ms, c.status, c.flap, true}));
  }
}

TEST(RTTEdgesTest, ListIsCappedWithTheEdgesAtWarnOrAboveFirst) {
  // 800 hosts of 32 pairs each: 25,600 pairs, every eighth one at warn.
  std::vector<rttHostPairs> snap = fleet(800);
  size_t bad = 0;
  for (size_t i = 0; i < snap.size(); ++i) {
    for (size_t p = 0; p < 32; ++p) {
      uint8_t code = (i * 32 + p) % 8 == 0 ? 150 : 100;
      bad += code == 150;
      snap[i].pairs.push_back({hostName(p + 1), code});
    }
  }
  std::vector<RTTEdge> edges = RTTEdges(snap, kLimits);
  ASSERT_EQ(edges.size(), kMaxRTTEdges);
  for (size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edges[i].Status, i < bad ? 1 : 0) << i;
  for (const RTTEdge& e : edges) EXPECT_FALSE(e.Synth);

  // More bad edges than fit: all 20,000 are bad.
  for (rttHostPairs& h : snap) {
    for (RTTPair& p : h.pairs) p.Code = 254;
  }
  edges = RTTEdges(snap, kLimits);
  ASSERT_EQ(edges.size(), kMaxRTTEdges);
  EXPECT_TRUE(edges.back().Flap);
}

TEST(RTTDrillTest, WindowsAreCentredOnTheBlockAndKeptInsideTheList) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 2500; ++i) hosts.push_back(hostName(i));
  auto first = [&](size_t n, size_t bsize, int64_t row) {
    std::vector<std::string> some(hosts.begin(), hosts.begin() + n);
    size_t w = (n + bsize - 1) / bsize;
    RTTDrill d = RTTDrilldown({}, some, bsize, w, w, row, 0, kLimits, true);
    return d.From.empty() ? std::string("none") : d.From.front() + ".." + d.From.back();
  };
  struct Case {
    size_t n, bsize;
    int64_t row;
    std::string window;
  } cases[] = {
      {1000, 1, 0, "h0..h9"}, {1000, 1, 500, "h495..h504"}, {1000, 1, 999, "h990..h999"},
      {2500, 3, 1, "h0..h9"}, {2500, 3, 100, "h296..h305"}, {2500, 3, 833, "h2490..h2499"},
      {7, 1, 6, "h0..h6"},    {1000, 1, -1, "none"},        {1000, 1, 1000, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(first(c.n, c.bsize, c.row), c.window);
  }
  // A column past the grid empties both lists.
  RTTDrill d = RTTDrilldown({}, hosts, 3, 834, 834, 0, 834, kLimits, true);
  EXPECT_TRUE(d.From.empty() && d.To.empty());
}

TEST(RTTDrillTest, EdgesBetweenTheWindowsWithMirroredOnesAfter) {
  std::vector<rttHostPairs> snap = {
      {"a", {{"b", 150}, {"c", 120}, {"z", 100}}}, {"b", {{"c", 254}}}, {"c", {{"b", 110}}}};
  std::vector<std::string> hosts = {"a", "b", "c"};
  RTTDrill d = RTTDrilldown(snap, hosts, 1, 3, 3, 0, 0, kLimits, true);
  EXPECT_EQ(d.From, hosts);
  std::vector<RTTEdge> want = {
      rttEdge("a", "b", 150, false, 150, 176),
      rttEdge("a", "c", 120, false, 150, 176),
      rttEdge("b", "c", 254, false, 150, 176),
      rttEdge("c", "b", 110, false, 150, 176),
      // b and c measured a not at all: mirrored from a's measurements of them.
      rttEdge("b", "a", 150, true, 150, 176),
      rttEdge("c", "a", 120, true, 150, 176),
  };
  EXPECT_EQ(d.Edges, want);
  want.resize(4);
  EXPECT_EQ(RTTDrilldown(snap, hosts, 1, 3, 3, 0, 0, kLimits, false).Edges, want);
}

}  // namespace
}  // namespace hivrel
