// The small writers every dashboard view replies through: the error reply, JSON replies, the
// paging parameters, and the per-generation reply cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>

#include "base/json_text.h"
#include "base/mutex.h"

namespace hivrel {

class StatusCache;

// The error reply: `code`, "text/plain; charset=utf-8", nosniff, the text and one newline.
void refuse(httplib::Response& res, int code, std::string_view text);

// "application/json" and the bytes as they are (no trailing newline).
void replyJSON(httplib::Response& res, std::string body);
// Builds a JSON value with `write` and replies it; an encoding failure logs
// "writeJSON marshal: " with the error and refuses with 500 "encoding error".
void writeJSON(httplib::Response& res, const std::function<void(JsonWriter&)>& write);

// The first value of a query parameter, empty when absent.
std::string firstParam(const httplib::Request& req, const char* name);

struct Paging {
  int64_t start = 0;
  int64_t count = 0;  // 0: no paging
  bool operator==(const Paging&) const = default;
};
// (start, count) when both are given: count below 1 or unparsable gives 0 (no paging), above
// 200 gives 200; start below 1 or unparsable gives 0.
Paging pagedQuery(const httplib::Request& req);

// A per-generation reply: bytes built for one generation of the status cache.
struct GenSlot {
  Mutex mu;
  int64_t generation GUARDED_BY(mu) = 0;
  std::string bytes GUARDED_BY(mu);
};
// The slot's bytes when they belong to the current generation; else `build` runs outside the
// slot's lock and its bytes are kept with the generation read before the build.
std::string genCached(StatusCache& cache, GenSlot& slot, const std::function<std::string()>& build);

}  // namespace hivrel
