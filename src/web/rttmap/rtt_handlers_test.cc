/*
 * Exercises the latency map's two routes through the status-cache fixture. Each test feeds hosts'
 * "RTT" reports, serves a route, and checks one of three things: the JSON text, the decoded PNG
 * pixels, or the map cache's fields read under its mutex. Each "peer:code" token in a report
 * becomes one pair of that host, and a host named only as a peer still gets a row and a column.
 * Cached replies follow new reports only once the status generation moves (changed(),
 * refreshStats()). The map also follows them once the fixture clock has advanced five seconds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "web/rttmap/rtt_map.h"
#include "web/rttmap/rtt_png_decode.h"
#include "web/status/cache_test_fixture.h"

namespace hivrel {
namespace {

// "h" and the number (built by appending, which g++ 12 does not misread as an overlap).
std::string hostName(size_t i) {
  std::string name = "h";
  name += std::to_string(i);
  return name;
}

// Each test gets a fresh RTTMapCache. Each view builds its MapContext from the served snapshot,
// the fixture's deps and that cache, so the cache's state can be inspected after a request.
class RTTHandlersTest : public ::testing::Test, public testing::CacheFixture {
 protected:
  RTTMapCache rttmap;
  const View viewRtt = [this](const StatusSnapshot& s, const Query& q) {
    return rttView({s, deps, rttmap}, q);
  };
  const View viewRttMap = [this](const StatusSnapshot& s, const Query& q) {
    return rttMapView({s, deps, rttmap}, q);
  };

  // `host` reports the "RTT" value `value` about itself.
  void rtt(const std::string& host, const std::string& value) {
    // One counter serves all hosts and starts at the fixture clock, so every report is newer than
    // any earlier one.
    put(host, ++version_, {Line{host, "RTT", 0, value}});
  }
  std::string get(const View& h, const std::vector<std::pair<std::string, std::string>>& q,
                  int status = 200) {
    Reply res = serve(h, q);
    EXPECT_EQ(res.status, status);
    return res.body;
  }
  // Dereferences the cached result, so it is only valid once a map has been built.
  std::vector<std::string> hostsOfMap() { return cachedRTTGrid(rttmap)->Hosts; }

  int64_t version_ = s.now();
};

TEST_F(RTTHandlersTest, DrillCoordinatesRefusedUnlessBothAreIntegers) {
  // a measured b at 96 and b measured nothing. Cell (0, 1) therefore shows a's own edge and, with
  // mirroring on, b -> a mirrored from it.
  rtt("a", "96 b:96");
  rtt("b", "");
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    std::string body;
  } cases[] = {
      {{{"c", "3"}}, 400, "column without row\n"},
      {{{"r", "x"}, {"c", "0"}}, 400, "bad drill coordinates\n"},
      {{{"r", "1"}}, 400, "bad drill coordinates\n"},
      {{{"r", "1"}, {"c", "1.5"}}, 400, "bad drill coordinates\n"},
      {{{"r", "0"}, {"c", "1"}},
       200,
       R"({"from":["a","b"],"to":["a","b"],"edges":[{"from":"a","to":"b","code":"96",)"
       R"("ms":10.20049402734286,"status":1,"flap":false,"synth":false},{"from":"b","to":"a",)"
       R"("code":"96","ms":10.20049402734286,"status":1,"flap":false,"synth":true}]})"},
      // Out of range is no error.
      {{{"r", "-1"}, {"c", "0"}}, 200, R"({"from":[],"to":[],"edges":[]})"},
      // Empty coordinates count as absent.
      {{{"r", ""}, {"c", ""}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply res = serve(viewRtt, c.query);
    EXPECT_EQ(res.status, c.status);
    // Refusals are plain text; every other reply, including an out-of-range drill, is JSON.
    if (c.status == 400) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.header("Content-Type"), "application/json");
    }
    // An empty expected body means the body is not compared, as for the edge list reached through
    // empty coordinates.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(RTTHandlersTest, EdgeListBadOnlyAndBuiltOncePerGeneration) {
  // Three pairs: a -> b at the flap code FE, and a -> c and b -> c at 71.
  rtt("a", "FE b:FE c:71");
  rtt("b", "71 c:71");
  rapidjson::Document all = testing::ParseJSON(get(viewRtt, {}));
  ASSERT_TRUE(all.IsArray());
  ASSERT_EQ(all.Size(), 3u);
  EXPECT_STREQ(all[0]["code"].GetString(), "FE");  // the bad edge comes first
  EXPECT_TRUE(all[0]["flap"].GetBool());
  // Flap codes carry no latency, so ms is 0.
  EXPECT_EQ(all[0]["ms"].GetDouble(), 0);
  const std::string bad = get(viewRtt, {{"bad", "1"}});
  EXPECT_EQ(bad, R"([{"from":"a","to":"b","code":"FE","ms":0.0,"status":2,"flap":true,)"
                 R"("synth":false}])");

  // A new report is not seen until the status cache moves to a new generation.
  rtt("c", "FD a:FD");
  EXPECT_EQ(get(viewRtt, {{"bad", "1"}}), bad);
  changed();
  EXPECT_EQ(testing::ParseJSON(get(viewRtt, {{"bad", "1"}})).Size(), 2u);
  // Any other value lists all four edges: a -> b, a -> c, b -> c and c -> a.
  EXPECT_EQ(testing::ParseJSON(get(viewRtt, {{"bad", "2"}})).Size(), 4u);  // only "1" filters
}

TEST_F(RTTHandlersTest, MetaDescribesTheCachedMap) {
  // c never reports but is a peer, so N is 3. b has an entry without a pair for a, so b -> a is
  // mirrored at B0; c has no entry, so nothing is mirrored for it.
  rtt("a", "B0 b:B0 c:71");
  rtt("b", "");
  rapidjson::Document meta =
      testing::ParseJSON(get(viewRttMap, {{"meta", "1"}, {"theme", "light"}}));
  EXPECT_EQ(meta["n"].GetUint(), 3u);
  EXPECT_EQ(meta["bsize"].GetUint(), 1u);
  EXPECT_EQ(meta["w"].GetUint(), 3u);
  EXPECT_EQ(meta["h"].GetUint(), 3u);
  // Px is 1000 / 3 rounded down. maxcode 176 is B0, and minMs comes from 71, the smallest latency
  // code present.
  EXPECT_EQ(meta["px"].GetUint(), 333u);
  EXPECT_EQ(meta["maxcode"].GetUint(), 176u);
  EXPECT_DOUBLE_EQ(meta["warnMs"].GetDouble(), CodeMs(150));
  EXPECT_DOUBLE_EQ(meta["critMs"].GetDouble(), CodeMs(176));
  EXPECT_DOUBLE_EQ(meta["hardMs"].GetDouble(), CodeMs(224));
  EXPECT_DOUBLE_EQ(meta["minMs"].GetDouble(), CodeMs(113));
  EXPECT_DOUBLE_EQ(meta["maxMs"].GetDouble(), CodeMs(176));
  // Only OK and CRIT cells exist, so the ramp has two stops from the light palette.
  EXPECT_STREQ(meta["ramp"].GetString(),
               "linear-gradient(to right,#1a7f37 0.000%,#cf222e 100.000%)");
  EXPECT_TRUE(meta["synth"].GetBool());
  {
    MutexLock lock(rttmap.mu);
    EXPECT_EQ(meta["fp"].GetString(), rttmap.fp);
  }
  // "theme" must be exactly "light".
  rapidjson::Document dark =
      testing::ParseJSON(get(viewRttMap, {{"meta", "1"}, {"theme", "Light"}}));
  EXPECT_STREQ(dark["ramp"].GetString(),
               "linear-gradient(to right,#2ea043 0.000%,#f85149 100.000%)");
}

TEST_F(RTTHandlersTest, EmptyFleetGivesAnEmptyMapAndOneTransparentPixel) {
  // No hosts: W is 0, Px falls back to 1, and with no coloured cells the ramp is empty.
  rapidjson::Document meta = testing::ParseJSON(get(viewRttMap, {{"meta", "1"}}));
  EXPECT_EQ(meta["n"].GetUint(), 0u);
  EXPECT_EQ(meta["w"].GetUint(), 0u);
  EXPECT_EQ(meta["px"].GetUint(), 1u);
  EXPECT_STREQ(meta["ramp"].GetString(), "");
  Reply res = serve(viewRttMap, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "image/png");
  std::optional<testing::DecodedPNG> img = testing::decodePNG(res.body);
  ASSERT_TRUE(img.has_value());
  // The single pixel's RGBA is all zero, fully transparent.
  EXPECT_EQ(img->width * img->height, 1u);
  EXPECT_EQ(img->at(0, 0), 0u);
  EXPECT_EQ(get(viewRtt, {}), "[]");
}

TEST_F(RTTHandlersTest, ImageRenderedOncePerFingerprintAndTheme) {
  rtt("a", "71 b:71");
  rtt("b", "");
  std::string dark = get(viewRttMap, {});
  std::string light = get(viewRttMap, {{"theme", "light"}});
  EXPECT_NE(dark, light);
  std::shared_ptr<const std::string> kept;
  {
    MutexLock lock(rttmap.mu);
    // Slot 0 holds the dark image, slot 1 the light one.
    kept = rttmap.png[0];
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, dark);
  std::optional<testing::DecodedPNG> img = testing::decodePNG(light);
  ASSERT_TRUE(img.has_value());
  // W is 2 and Px is 1000 / 2 = 500, so the image is 1000 pixels wide.
  EXPECT_EQ(img->width, 1000u);
  EXPECT_EQ(img->at(999, 0), 0x1a7f37ffu);  // a -> b
  // Row 1, column 0 is mirrored. Each light OK channel is averaged with the light blend: (0x1a +
  // 0xf6) / 2 = 0x88, (0x7f + 0xf8) / 2 = 0xbb, (0x37 + 0xfa) / 2 = 0x98.
  EXPECT_EQ(img->at(0, 999), 0x88bb98ffu);  // b -> a, mirrored

  // A rebuild that draws the same map keeps the image.
  advance(5);
  // The clock advance and the new generation force a rebuild. Its fingerprint matches, so the
  // cached result and images stay.
  changed();
  EXPECT_EQ(get(viewRttMap, {}), dark);
  {
    MutexLock lock(rttmap.mu);
    EXPECT_EQ(rttmap.png[0], kept);
  }
  // One that draws another drops it.
  rtt("b", "B0 a:B0");
  advance(5);
  changed();
  img = testing::decodePNG(get(viewRttMap, {}));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->at(0, 999), 0xf85149ffu);
}

TEST_F(RTTHandlersTest, MapRebuiltOnANewGenerationOrAfterFiveSeconds) {
  rtt("a", "71 b:71");
  rtt("b", "71 a:71");
  // refreshStats moves the status generation, so the first ensureMapFresh builds the map.
  cache.refreshStats();
  ensureMapFresh({*cache.snapshot(), deps, rttmap});
  EXPECT_EQ(hostsOfMap(), (std::vector<std::string>{"a", "b"}));

  // The store now says a is a minimal host, which reorders the grid; the status cache has not
  // moved on, so the map only follows once it is five seconds old.
  s.store.LearnMinimal("a");
  // Four seconds is under kMapFreshFor and the generation is unchanged, so the old order stays.
  advance(4);
  ensureMapFresh({*cache.snapshot(), deps, rttmap});
  EXPECT_EQ(hostsOfMap(), (std::vector<std::string>{"a", "b"}));
  // At five seconds the map is no longer fresh and is rebuilt with a after the full hosts.
  advance(1);
  ensureMapFresh({*cache.snapshot(), deps, rttmap});
  EXPECT_EQ(hostsOfMap(), (std::vector<std::string>{"b", "a"}));

  // A new status generation is followed at once.
  rtt("c", "71 a:71");
  cache.refreshStats();
  ensureMapFresh({*cache.snapshot(), deps, rttmap});
  // Full hosts b and c in natural order, then minimal a.
  EXPECT_EQ(hostsOfMap(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(RTTHandlersTest, DrillWithoutACachedMapBuildsTheGridWithoutKeepingIt) {
  // Thirty hosts h1 to h30, each measuring h1 (h1 also measures itself); no map is cached yet.
  for (int i = 1; i <= 30; ++i) rtt(hostName(i), "71 h1:71");
  // Row block 29 with bsize 1 starts its window at 29 - 5 = 24, clamped to 20, so it covers h21 to
  // h30. Column block 0 clamps to 0 and covers h1 to h10. No mirrored edges appear, because h2 to
  // h10 measured none of the row hosts.
  rapidjson::Document drill = testing::ParseJSON(get(viewRtt, {{"r", "29"}, {"c", "0"}}));
  EXPECT_EQ(drill["from"].Size(), 10u);
  EXPECT_STREQ(drill["from"][0].GetString(), "h21");
  EXPECT_STREQ(drill["to"][0].GetString(), "h1");
  EXPECT_EQ(drill["edges"].Size(), 10u);  // h21..h30 each measured h1
  EXPECT_EQ(cachedRTTGrid(rttmap), nullptr);
}

}  // namespace
}  // namespace hivrel
