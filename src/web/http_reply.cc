/*
 * Implements the writers that dashboard views reply through: a plain-text error reply, JSON
 * replies built by a writer callback, paging parameters read from the query, and a reply cache
 * keyed by the status cache's generation. writeJSON falls back to the error reply when the
 * callback leaves an unfinished value, and genCached rebuilds only when the generation has
 * changed.
 */
#include "web/http_reply.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/log.h"
#include "web/status_cache.h"

namespace hivrel {

void refuse(httplib::Response& res, int code, std::string_view text) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void replyJSON(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), "application/json");
}

void writeJSON(httplib::Response& res, const std::function<void(JsonWriter&)>& write) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  write(w);
  // An object or array left open, or nothing written, turns into a 500 rather than malformed JSON.
  if (!w.IsComplete()) {
    msgLine({"writeJSON marshal: ", "incomplete JSON value"});
    refuse(res, 500, "encoding error");
    return;
  }
  replyJSON(res, jsonText(buf));
}

std::string firstParam(const httplib::Request& req, const char* name) {
  return req.get_param_value(name, 0);
}

namespace {

// A decimal integer, or empty when the text is not one.
std::optional<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A partly numeric text such as "12x" leaves end short of the text's end and gives nullopt, as
  // does overflow.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Paging pagedQuery(const httplib::Request& req) {
  if (!req.has_param("start") || !req.has_param("count")) return {};
  Paging p;
  std::optional<int64_t> count = parseDecimal(firstParam(req, "count"));
  // For example, "500" gives 200, while "0" or "abc" gives 0.
  p.count = !count || *count < 1 ? 0 : std::min<int64_t>(*count, 200);
  std::optional<int64_t> start = parseDecimal(firstParam(req, "start"));
  p.start = !start || *start < 1 ? 0 : *start;
  return p;
}

std::string genCached(StatusCache& cache, GenSlot& slot, const std::function<std::string()>& build) {
  int64_t generation = cache.generation();
  {
    MutexLock lock(slot.mu);
    if (slot.generation == generation) return slot.bytes;
  }
  // The build runs unlocked, so two callers that both miss may each build.
  std::string bytes = build();
  MutexLock lock(slot.mu);
  // The generation read before the build is kept, so a cache refreshed during the build causes
  // another rebuild on the next call.
  slot.generation = generation;
  slot.bytes = bytes;
  return bytes;
}

}  // namespace hivrel
