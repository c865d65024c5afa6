/*
 * Writes a text as a JSON string after replacing its invalid UTF-8 bytes.
 */
#include "base/json_text.h"

#include "base/text.h"

namespace hivrel {

void jsonString(JsonWriter& w, std::string_view text) {
  std::string valid = ToValidUTF8(text);
  w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

}  // namespace hivrel
