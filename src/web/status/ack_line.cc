/*
 * Writes an acknowledgement as one JSON object and reads it back. Decoding takes members in any
 * order, ignores unknown names, lets a repeated name overwrite the earlier one, and rejects the
 * whole line if a known member has the wrong type.
 */
#include "web/status/ack_line.h"

#include <rapidjson/document.h>

#include "base/json_text.h"

namespace hivrel {

std::string EncodeAckLine(const AckLine& a) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("host");
  jsonString(w, a.Host);
  w.Key("test");
  jsonString(w, a.Test);
  w.Key("by");
  jsonString(w, a.By);
  w.Key("at");
  w.Int64(a.At);
  w.Key("comment");
  jsonString(w, a.Comment);
  // Only a true flag is written, so a line without it decodes with Deleted left at AckLine's
  // default.
  if (a.Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  w.EndObject();
  return jsonText(buf);
}

std::optional<AckLine> DecodeAckLine(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  // Valid JSON that is not an object, such as an array, is rejected too.
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  AckLine a;
  const rapidjson::Document& members = doc;
  for (const auto& m : members.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const rapidjson::Value& v = m.value;
    std::string* text = name == "host"      ? &a.Host
                        : name == "test"    ? &a.Test
                        : name == "by"      ? &a.By
                        : name == "comment" ? &a.Comment
                                            : nullptr;
    if (text != nullptr) {
      // One mistyped member, for example "host": 5, rejects the whole line rather than leaving
      // that field empty.
      if (!v.IsString()) return std::nullopt;
      text->assign(v.GetString(), v.GetStringLength());
    } else if (name == "at") {
      if (!v.IsInt64()) return std::nullopt;
      a.At = v.GetInt64();
    } else if (name == "deleted") {
      if (!v.IsBool()) return std::nullopt;
      a.Deleted = v.GetBool();
    }
  }
  return a;
}

}  // namespace hivrel
