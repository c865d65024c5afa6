/*
 * Writes a removal record as compact JSON with its members in a fixed order, and reads such text
 * back. Reading checks the type of each known member and refuses the whole text on any mismatch.
 */
#include "store/rm_payload.h"

#include <rapidjson/document.h>

#include "base/json_text.h"

namespace hivrel {

std::string EncodeRmPayload(const RmPayload& p) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("host");
  jsonString(w, p.Host);
  w.Key("by");
  jsonString(w, p.By);
  w.Key("at");
  w.Int64(p.At);
  w.Key("comment");
  jsonString(w, p.Comment);
  // "deleted" is written only when true. Decoding its absence leaves the default false, so both
  // forms round-trip.
  if (p.Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  w.EndObject();
  return jsonText(buf);
}

std::optional<RmPayload> DecodeRmPayload(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  // Syntax errors, arrays and bare scalars are all refused.
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  // Members that are missing keep their defaults: empty strings, At 0, Deleted false.
  RmPayload p;
  // Walked through a const view: its iterators compare without the reversed-operator ambiguity
  // C++20 finds in the mutable ones.
  const rapidjson::Document& members = doc;
  for (const auto& m : members.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const rapidjson::Value& v = m.value;
    // The lambda is called only after the IsString check on the same value.
    auto text = [&v]() { return std::string(v.GetString(), v.GetStringLength()); };
    if (name == "host") {
      if (!v.IsString()) return std::nullopt;
      p.Host = text();
    } else if (name == "by") {
      if (!v.IsString()) return std::nullopt;
      p.By = text();
    } else if (name == "at") {
      // Only integers that fit int64 pass, so "soon" or 1.5 makes the whole decode fail.
      if (!v.IsInt64()) return std::nullopt;
      p.At = v.GetInt64();
    } else if (name == "comment") {
      if (!v.IsString()) return std::nullopt;
      p.Comment = text();
    } else if (name == "deleted") {
      if (!v.IsBool()) return std::nullopt;
      p.Deleted = v.GetBool();
    }
  }
  return p;
}

}  // namespace hivrel
