// Compact JSON written with RapidJSON's writer: members come out in the order they are written.
// Texts from other hosts may hold any bytes; they are written as valid UTF-8, an invalid byte
// becoming U+FFFD, so writing never fails on them.
#pragma once

#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace hivrel {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void jsonString(JsonWriter& w, std::string_view text);
// The bytes written so far.
inline std::string jsonText(const rapidjson::StringBuffer& buf) {
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace hivrel
