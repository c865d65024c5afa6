/*
 * Encodes view rows and status groups as JSON through the shared JsonWriter. writeRowObject builds
 * one row object and reports whether every number could be encoded. writeRow wraps it for streamed
 * lists: each row goes to its own buffer and is appended comma-separated to the caller's text, and
 * a row that fails is logged and left out. writeGrouped writes whole groups into one reply whose
 * headers carry the group count and the widest host segment and test name.
 */
#include "web/views/row_json.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace hivrel {

namespace {

void writeStrings(JsonWriter& w, const std::vector<std::string>& texts) {
  w.StartArray();
  for (const std::string& t : texts) jsonString(w, t);
  w.EndArray();
}

void writeGroup(JsonWriter& w, const statusGroup& g) {
  w.StartObject();
  w.Key("status");
  w.Uint(g.status);
  w.Key("test");
  jsonString(w, g.test);
  w.Key("value");
  jsonString(w, g.value);
  w.Key("count");
  w.Int64(g.count);
  // Optional members are written only when they are non-zero or non-empty, so a missing key stands
  // for zero or empty.
  if (g.ack != 0) {
    w.Key("ack");
    w.Int64(g.ack);
  }
  if (!g.acks.empty()) {
    w.Key("acks");
    writeStrings(w, g.acks);
  }
  if (g.ackmore != 0) {
    w.Key("ackmore");
    w.Int64(g.ackmore);
  }
  if (!g.rep.empty()) {
    w.Key("rep");
    jsonString(w, g.rep);
  }
  if (!g.reps.empty()) {
    w.Key("reps");
    writeStrings(w, g.reps);
  }
  // "segs" is always present, even when empty. Each segment has "d", plus "hosts" only when it
  // stands for several hosts.
  w.Key("segs");
  w.StartArray();
  for (const hostlist::Segment& s : g.segs) {
    w.StartObject();
    w.Key("d");
    jsonString(w, s.Display);
    if (!s.Expand.empty()) {
      w.Key("hosts");
      writeStrings(w, s.Expand);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

bool writeRowObject(JsonWriter& w, std::string_view host, std::string_view test,
                    std::string_view value, uint8_t status, std::string_view reporter,
                    std::string_view ack, const std::vector<HostRTTPair>& rtt) {
  bool ok = true;
  w.StartObject();
  w.Key("host");
  jsonString(w, host);
  w.Key("test");
  jsonString(w, test);
  w.Key("value");
  jsonString(w, value);
  w.Key("status");
  w.Uint(status);
  if (!reporter.empty()) {
    w.Key("rep");
    jsonString(w, reporter);
  }
  if (!ack.empty()) {
    w.Key("ack");
    jsonString(w, ack);
  }
  if (!rtt.empty()) {
    w.Key("rtt");
    w.StartArray();
    for (const HostRTTPair& p : rtt) {
      w.StartObject();
      w.Key("to");
      jsonString(w, p.To);
      w.Key("code");
      jsonString(w, p.Code);
      w.Key("ms");
      // Double is called before ok is tested, so every "ms" key gets its value written even after
      // an earlier failure.
      ok = w.Double(p.Ms) && ok;  // refused for NaN and infinities
      w.Key("status");
      w.Uint(p.Status);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // The result is true only when every number was accepted and the object closed at the top level.
  return ok && w.IsComplete();
}

void writeRow(std::string& out, bool& first, const HostLineRow& row) {
  rapidjson::StringBuffer buf;
  // A row has its own buffer, so a failed row leaves out untouched.
  JsonWriter w(buf);
  if (!writeRowObject(w, row.host, row.test, row.value, row.status, row.reporter, row.ack,
                      row.RTT)) {
    msgLine({"writeRow marshal: ", "a value has no JSON form"});
    return;
  }
  // A comma goes only before the second and later rows. first flips only on success, so a skipped
  // first row cannot cause a leading comma.
  if (!first) out += ',';
  out.append(buf.GetString(), buf.GetSize());
  first = false;
}

Reply writeGrouped(const std::vector<statusGroup>& groups) {
  // The widths are byte lengths of the longest segment display and test name over all groups.
  size_t host_width = 0, test_width = 0;
  for (const statusGroup& g : groups) {
    test_width = std::max(test_width, g.test.size());
    for (const hostlist::Segment& s : g.segs) host_width = std::max(host_width, s.Display.size());
  }
  Reply reply = writeJSON([&](JsonWriter& w) {
    w.StartObject();
    w.Key("grouped");
    w.Bool(true);
    w.Key("total");
    w.Uint64(groups.size());
    w.Key("groups");
    w.StartArray();
    for (const statusGroup& g : groups) writeGroup(w, g);
    w.EndArray();
    w.EndObject();
  });
  // X-Total-Lines counts groups, not hosts.
  reply.setHeader("X-Total-Lines", std::to_string(groups.size()));
  reply.setHeader("X-Col-Host", std::to_string(host_width));
  reply.setHeader("X-Col-Test", std::to_string(test_width));
  return reply;
}

}  // namespace hivrel
