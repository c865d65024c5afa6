// What a dashboard view, operation or map answers: a plain reply the HTTP layer writes out,
// and the decoded query parameters it answers to. The error reply, JSON replies and the
// paging parameters are written through the helpers here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace hivrel {

// A streamed body: hands its pieces to `write` in order, false once `write` refused one.
using ChunkWriter = std::function<bool(std::string_view piece)>;
using ChunkProducer = std::function<bool(const ChunkWriter& write)>;

struct Reply {
  int status = 200;
  std::string type;  // the Content-Type; empty sets none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ChunkProducer chunks;  // when set, the body is streamed in chunks instead of `body`

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // The first value of a header, empty when absent; "Content-Type" reads `type`.
  std::string header(std::string_view name) const;
  // The whole body, drained from `chunks` when it streams.
  std::string text() const;
};

// The decoded query parameters of a request, in the order given.
struct Query {
  std::multimap<std::string, std::string> params;

  // The first value of a parameter, empty when absent.
  std::string first(const char* name) const;
  bool has(const char* name) const { return params.count(name) > 0; }
};

// The error reply: `code`, "text/plain; charset=utf-8", nosniff, the text and one newline.
Reply refuse(int code, std::string_view text);

// "application/json" and the bytes as they are (no trailing newline).
Reply replyJSON(std::string body);
// Builds a JSON value with `write` and replies it; an encoding failure logs
// "writeJSON marshal: " with the error and refuses with 500 "encoding error".
Reply writeJSON(const std::function<void(JsonWriter&)>& write);

struct Paging {
  int64_t start = 0;
  int64_t count = 0;  // 0: no paging
  bool operator==(const Paging&) const = default;
};
// (start, count) when both are given: count below 1 or unparsable gives 0 (no paging), above
// 200 gives 200; start below 1 or unparsable gives 0.
Paging pagedQuery(const Query& query);

}  // namespace hivrel
