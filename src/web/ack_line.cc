/*
 * Converts an acknowledgement to and from a flat JSON object with the keys host, test, by, at,
 * comment and an optional deleted flag.
 */
#include "web/ack_line.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/text.h"

namespace hivrel {

std::string EncodeAckLine(const AckLine& a) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto str = [&w](std::string_view s) {
    // Invalid UTF-8 is converted before writing, so the writer always receives valid strings.
    std::string valid = ToValidUTF8(s);
    w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
  };
  w.StartObject();
  w.Key("host");
  str(a.Host);
  w.Key("test");
  str(a.Test);
  w.Key("by");
  str(a.By);
  w.Key("at");
  w.Int64(a.At);
  w.Key("comment");
  str(a.Comment);
  // The flag is written only when set; decoding an object without it leaves `Deleted` at its
  // default.
  if (a.Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::optional<AckLine> DecodeAckLine(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  AckLine a;
  const rapidjson::Document& members = doc;
  // Unknown keys are ignored and missing ones keep their defaults. A duplicate key is applied
  // again, so the last one wins. A known key with the wrong JSON type rejects the whole line.
  for (const auto& m : members.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const rapidjson::Value& v = m.value;
    std::string* text = name == "host"      ? &a.Host
                        : name == "test"    ? &a.Test
                        : name == "by"      ? &a.By
                        : name == "comment" ? &a.Comment
                                            : nullptr;
    if (text != nullptr) {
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
