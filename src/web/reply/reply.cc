/*
 * Implements the reply helpers: a case-insensitive header lookup, draining a streamed body into
 * one string, first-value lookup of a query parameter, the plain-text error reply, JSON replies
 * and paging-parameter parsing. writeJSON builds its value through a JsonWriter and returns a 500
 * refusal instead when the value is incomplete, so it returns a Reply in both cases.
 */
#include "web/reply/reply.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/log.h"
#include "base/text.h"

namespace hivrel {

std::string Reply::header(std::string_view name) const {
  std::string wanted = ToLowerAscii(name);
  // Content-Type is kept in `type`, not in `headers`, so it is answered from there.
  if (wanted == "content-type") return type;
  for (const auto& [n, v] : headers) {
    if (ToLowerAscii(n) == wanted) return v;
  }
  return {};
}

std::string Reply::text() const {
  if (!chunks) return body;
  std::string out;
  // The writer accepts every piece, so the whole stream ends up in `out`.
  chunks([&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::string Query::first(const char* name) const {
  // In a multimap, lower_bound lands on the first of the equal keys, which is the value given
  // first.
  auto it = params.lower_bound(name);
  return it == params.end() || it->first != name ? std::string() : it->second;
}

Reply refuse(int code, std::string_view text) {
  Reply r;
  r.status = code;
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.type = "text/plain; charset=utf-8";
  r.body = std::string(text) + '\n';
  return r;
}

Reply replyJSON(std::string body) {
  Reply r;
  r.type = "application/json";
  r.body = std::move(body);
  return r;
}

Reply writeJSON(const std::function<void(JsonWriter&)>& write) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  write(w);
  // A write function that leaves an object or array open produces incomplete text, which is
  // refused rather than sent.
  if (!w.IsComplete()) {
    msgLine({"writeJSON marshal: ", "incomplete JSON value"});
    return refuse(500, "encoding error");
  }
  return replyJSON(jsonText(buf));
}

namespace {

// A decimal integer, or empty when the text is not one.
std::optional<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects empty text, trailing characters (for example "12x") and values that overflow int64_t
  // (from_chars reports out_of_range).
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Paging pagedQuery(const Query& query) {
  if (!query.has("start") || !query.has("count")) return {};
  Paging p;
  std::optional<int64_t> count = parseDecimal(query.first("count"));
  // For example, count "500" gives 200, while "0", "-3" or "abc" give 0, which means no paging.
  p.count = !count || *count < 1 ? 0 : std::min<int64_t>(*count, 200);
  std::optional<int64_t> start = parseDecimal(query.first("start"));
  // For example, start "-3" or "abc" gives 0.
  p.start = !start || *start < 1 ? 0 : *start;
  return p;
}

}  // namespace hivrel
