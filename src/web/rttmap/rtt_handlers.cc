// The latency map's two routes: the edge list or a drill-down, and the image or its metadata.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "latency/rtt_table.h"
#include "web/rttmap/rtt_map.h"

namespace hivrel {
namespace {

// The key order here fixes the byte order of the JSON replies, which the tests compare as exact
// strings; a 0 ms is written as 0.0.
void writeEdge(JsonWriter& w, const RTTEdge& e) {
  w.StartObject();
  w.Key("from");
  jsonString(w, e.From);
  w.Key("to");
  jsonString(w, e.To);
  w.Key("code");
  jsonString(w, e.Code);
  w.Key("ms");
  w.Double(e.Ms);
  w.Key("status");
  w.Uint(e.Status);
  w.Key("flap");
  w.Bool(e.Flap);
  w.Key("synth");
  w.Bool(e.Synth);
  w.EndObject();
}

void writeHosts(JsonWriter& w, const std::vector<std::string>& hosts) {
  w.StartArray();
  for (const std::string& h : hosts) jsonString(w, h);
  w.EndArray();
}

// The filter runs on the already capped list, so it can only shorten it.
std::string edgeListJSON(const MapContext& d, bool bad_only) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartArray();
  for (const RTTEdge& e : RTTEdges(rttPairsOf(d.snapshot), d.deps.rtt.rttThresholds())) {
    if (!bad_only || e.Status != 0) writeEdge(w, e);
  }
  w.EndArray();
  return jsonText(buf);
}

void writeMeta(JsonWriter& w, const RTTMapMeta& m) {
  w.StartObject();
  w.Key("n");
  w.Uint64(m.N);
  w.Key("bsize");
  w.Uint64(m.BSize);
  w.Key("w");
  w.Uint64(m.W);
  w.Key("h");
  w.Uint64(m.H);
  w.Key("px");
  w.Uint64(m.Px);
  w.Key("maxcode");
  w.Uint(m.MaxCode);
  const std::pair<const char*, double> ms[] = {{"warnMs", m.WarnMs},
                                               {"critMs", m.CritMs},
                                               {"hardMs", m.HardMs},
                                               {"minMs", m.MinMs},
                                               {"maxMs", m.MaxMs}};
  for (const auto& [key, value] : ms) {
    w.Key(key);
    w.Double(value);
  }
  w.Key("ramp");
  jsonString(w, m.Ramp);
  w.Key("synth");
  w.Bool(m.Synth);
  w.Key("fp");
  jsonString(w, m.Fp);
  w.EndObject();
}

}  // namespace

Reply rttView(const MapContext& d, const Query& query) {
  TraceScope trace;
  // An empty "r" counts as absent, so a query with both coordinates empty falls through to the
  // edge list.
  if (std::string r = query.first("r"); !r.empty()) {
    std::optional<int64_t> row = ParseInt64(r);
    // A missing "c" reads as empty and fails to parse, like "x" or "1.5", giving 400. Out-of-range
    // integers still reach the drill-down.
    std::optional<int64_t> col = ParseInt64(query.first("c"));
    if (!row || !col) return refuse(400, "bad drill coordinates");
    RTTDrill drill = RTTDrilldown(d, *row, *col);
    return writeJSON([&](JsonWriter& w) {
      w.StartObject();
      w.Key("from");
      writeHosts(w, drill.From);
      w.Key("to");
      writeHosts(w, drill.To);
      w.Key("edges");
      w.StartArray();
      for (const RTTEdge& e : drill.Edges) writeEdge(w, e);
      w.EndArray();
      w.EndObject();
    });
  }
  // A column without a row is refused only when the column is nonempty.
  if (!query.first("c").empty()) return refuse(400, "column without row");
  const bool bad_only = query.first("bad") == "1";
  // One encoded list is kept per status generation and bad_only value, so a new report shows only
  // after the generation moves. Drill-downs are never cached.
  return replyJSON(d.cache.edges.get(d.snapshot.generation, bad_only,
                                     [&] { return edgeListJSON(d, bad_only); }));
}

Reply rttMapView(const MapContext& d, const Query& query) {
  TraceScope trace;
  // Any theme other than exactly "light" uses the dark palette.
  const bool light = query.first("theme") == "light";
  if (query.first("meta") == "1") {
    RTTMapMeta meta = getRTTMapMeta(d, light);
    return writeJSON([&](JsonWriter& w) { writeMeta(w, meta); });
  }
  Result<std::shared_ptr<const std::string>> png = getRTTMapImage(d, light);
  // A render failure is logged with its cause and answered with a plain 500.
  if (!png) {
    DebugLine({"RTT map:", png.error().message()});
    return refuse(500, "RTT map render failed");
  }
  Reply reply;
  reply.type = "image/png";
  // Copies the cached image into the reply; the shared string stays in the cache.
  reply.body = **png;
  return reply;
}

}  // namespace hivrel
