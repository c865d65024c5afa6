// The four read-only endpoints over the status cache: one status across the fleet, one test,
// one subject (streamed row by row) and the full value of one line.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "web/status/order.h"
#include "web/views/row_json.h"
#include "web/views/views.h"

namespace hivrel {

namespace {

// Byte limits for the query parameters; one byte more is refused with 400.
constexpr size_t kMaxHostParam = 256;
constexpr size_t kMaxTestParam = 128;
constexpr size_t kMaxReporterParam = 256;
// The host view hands its rows to the connection in pieces of about this size.
constexpr size_t kStreamPiece = 16 * 1024;
// Returned when GroupAck gives no groups (over 1000), so the ack listing keeps the grouped shape
// with zero groups and no X-Total-Lines.
constexpr std::string_view kEmptyGroups = R"({"grouped":true,"total":0,"groups":[]})";

// Accepts the name in any letter case; anything else, including empty, yields no value so the
// caller can refuse with 400.
std::optional<uint8_t> statusParam(std::string_view text) {
  std::string lower = ToLowerAscii(text);
  if (lower == "ok") return 0;
  if (lower == "warning") return 1;
  if (lower == "critical") return 2;
  return std::nullopt;
}

// The refusal of a required parameter that is missing or over `limit` bytes.
std::optional<Reply> badParam(const Query& query, const char* name, size_t limit,
                              const char* missing, const char* too_long) {
  // Only the first value of a repeated parameter is checked, the same one the views read
  // afterwards; a missing parameter is treated as empty.
  std::string value = query.first(name);
  if (value.empty() || value.size() > limit) return refuse(400, value.empty() ? missing : too_long);
  return std::nullopt;
}

std::optional<Reply> badHost(const Query& query) {
  return badParam(query, "host", kMaxHostParam, "missing host", "host name too long");
}

std::optional<Reply> badTest(const Query& query) {
  return badParam(query, "test", kMaxTestParam, "missing test", "test name too long");
}

void setColumns(std::vector<std::pair<std::string, std::string>>& headers,
                const std::vector<testRow>& rows) {
  // statusView passes every row of the status, testView only its summarized page, so the widths
  // differ in scope between the two.
  auto [host, test] = rowColWidths(rows);
  headers.emplace_back("X-Col-Host", std::to_string(host));
  headers.emplace_back("X-Col-Test", std::to_string(test));
}

// `reply` with `headers` set before its own.
Reply withHeaders(std::vector<std::pair<std::string, std::string>> headers, Reply reply) {
  // The caller's headers end up in front of any the reply already carries.
  headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
  reply.headers = std::move(headers);
  return reply;
}

// The rows as a JSON array; `as_ok` writes every status as 0.
Reply replyRows(const std::vector<const testRow*>& rows, bool as_ok) {
  return writeJSON([&](JsonWriter& w) {
    w.StartArray();
    for (const testRow* r : rows) {
      writeRowObject(w, r->host, r->test, r->value, as_ok ? 0 : r->status, r->reporter, r->ack);
    }
    w.EndArray();
  });
}

// One line per row, an empty line between hosts.
std::string plainRows(const std::vector<const testRow*>& rows) {
  std::string out;
  const testRow* previous = nullptr;
  for (const testRow* r : rows) {
    // The blank line appears at every change of host between consecutive rows, so grouping into
    // blocks depends on the rows' order.
    if (previous) out += previous->host == r->host ? "\n" : "\n\n";
    out += r->host + "  " + r->test + "  " + r->value;
    // The reporter is named only when it differs from the subject; an empty reporter is never
    // shown.
    if (!r->reporter.empty() && r->reporter != r->host) out += "  (via " + r->reporter + ")";
    if (!r->ack.empty()) out += " [acked: " + r->ack + "]";
    previous = r;
  }
  return out;
}

Reply replyAckGroups(const StatusSnapshot& s) {
  std::optional<std::vector<statusGroup>> groups = GroupAck(s);
  if (groups) return writeGrouped(*groups);
  return replyJSON(std::string(kEmptyGroups));
}

}  // namespace

Reply statusView(const StatusSnapshot& s, const Query& query, RowCaches& caches) {
  TraceScope trace;
  std::string status_text = ToLowerAscii(query.first("status"));
  // The ack listing is answered before the status check, so q, group and paging do not apply to
  // it.
  if (status_text == "ack") return replyAckGroups(s);
  std::optional<uint8_t> status = statusParam(status_text);
  if (!status) return refuse(400, "invalid status");
  RowList rows = collectStatusRows(s, caches, *status);
  // Grouping needs exactly "1"; when groupRows gives up (over 1000 groups) the request falls
  // through to the line listing.
  if (query.first("group") == "1") {
    if (std::optional<std::vector<statusGroup>> groups = groupRows(*rows)) {
      return writeGrouped(*groups);
    }
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // Widths are measured before the q filter and paging narrow the rows.
  setColumns(headers, *rows);

  std::string q = ToLowerAscii(query.first("q"));
  std::vector<const testRow*> kept;
  kept.reserve(rows->size());
  for (const testRow& r : *rows) {
    // q matches any substring of the host, case-insensitively; an empty q keeps every row.
    if (q.empty() || ToLowerAscii(r.host).find(q) != std::string::npos) kept.push_back(&r);
  }
  // The total counts the filtered rows, not the page.
  headers.emplace_back("X-Total-Lines", std::to_string(kept.size()));

  Paging p = pagedQuery(query);
  // Without a count the whole filtered list goes out as plain text rather than JSON.
  if (p.count == 0) {
    Reply plain;
    plain.type = "text/plain";
    plain.body = plainRows(kept);
    return withHeaders(std::move(headers), std::move(plain));
  }
  // A start at or past the end still gets the width and total headers, with an empty JSON array.
  if (static_cast<uint64_t>(p.start) >= kept.size()) {
    return withHeaders(std::move(headers), replyJSON("[]"));
  }
  // Clamped to the list size: 121 rows with start 100 and count 100 give end 121, so rows 100 to
  // 120 (21 rows) remain.
  size_t end = std::min<uint64_t>(kept.size(), static_cast<uint64_t>(p.start + p.count));
  // The tail is erased first so that `end` still indexes the original positions before the head is
  // removed.
  kept.erase(kept.begin() + end, kept.end());
  kept.erase(kept.begin(), kept.begin() + p.start);
  return withHeaders(std::move(headers), replyRows(kept, true));
}

Reply testView(const StatusSnapshot& s, const Query& query, RowCaches& caches) {
  TraceScope trace;
  // The parameter is validated before it is read and used as a cache key.
  if (std::optional<Reply> bad = badTest(query)) return *bad;
  std::string test = query.first("test");
  RowList rows = collectTestRows(s, caches, test);
  if (query.first("group") == "1") {
    // Rows are summarized before grouping, so long values group by their shortened form. The
    // stable sort puts the worst status first, then orders by natural value order, keeping
    // groupRows' order among equal keys.
    if (std::optional<std::vector<statusGroup>> groups = groupRows(summarizedRows(*rows))) {
      std::stable_sort(groups->begin(), groups->end(),
                       [](const statusGroup& a, const statusGroup& b) {
                         if (a.status != b.status) return a.status > b.status;
                         return naturalCompare(a.value, b.value, false);
                       });
      return writeGrouped(*groups);
    }
  }

  std::vector<std::pair<std::string, std::string>> headers;
  Paging p = pagedQuery(query);
  // Without a count the whole list is one page.
  size_t begin = 0, end = rows->size();
  if (p.count > 0) {
    // A start past the end returns the full total but no column headers.
    if (static_cast<uint64_t>(p.start) >= rows->size()) {
      headers.emplace_back("X-Total-Lines", std::to_string(rows->size()));
      return withHeaders(std::move(headers), replyJSON("[]"));
    }
    begin = p.start;
    end = std::min<uint64_t>(rows->size(), static_cast<uint64_t>(p.start + p.count));
  }
  // Only the page is summarized, and the widths come from that page, so a page reports its own
  // columns.
  std::vector<testRow> page =
      summarizedRows(std::vector<testRow>(rows->begin() + begin, rows->begin() + end));
  setColumns(headers, page);
  headers.emplace_back("X-Total-Lines", std::to_string(rows->size()));
  std::vector<const testRow*> shown;
  shown.reserve(page.size());
  // The pointers stay valid because `page` lives until replyRows has written the array.
  for (const testRow& r : page) shown.push_back(&r);
  return withHeaders(std::move(headers), replyRows(shown, false));
}

Reply hostView(const StatusSnapshot& s, const Query& query, StatusCache& cache, RTTTable& rtt) {
  TraceScope trace;
  if (std::optional<Reply> bad = badHost(query)) return *bad;
  // The rows are built now and shared with the chunk callback, which runs later while the
  // connection writes and must keep them alive.
  auto rows = std::make_shared<const std::vector<HostLineRow>>(
      HostLines(s, cache, rtt, query.first("host")));
  Reply reply;
  reply.type = "application/json";
  // Rows collect in one buffer that is flushed once it reaches kStreamPiece, and a false from
  // write ends the stream. The closing bracket goes out with the last piece, so an unknown host
  // still yields "[]".
  reply.chunks = [rows](const ChunkWriter& write) {
    std::string piece = "[";
    bool first = true;
    for (const HostLineRow& row : *rows) {
      writeRow(piece, first, row);
      if (piece.size() >= kStreamPiece) {
        if (!write(piece)) return false;
        piece.clear();
      }
    }
    piece += ']';
    return write(piece);
  };
  return reply;
}

Reply valueView(const StatusSnapshot& s, const Query& query, StatusCache& cache, RTTTable& rtt) {
  TraceScope trace;
  if (std::optional<Reply> bad = badHost(query)) return *bad;
  if (std::optional<Reply> bad = badTest(query)) return *bad;
  std::string host = query.first("host");
  std::string test = query.first("test");
  std::string reporter = query.first("reporter");
  // The reporter is optional, so only its length is checked.
  if (reporter.size() > kMaxReporterParam) return refuse(400, "reporter name too long");

  std::vector<HostLineRow> rows = HostLines(s, cache, rtt, host);
  const HostLineRow* found = nullptr;
  for (const HostLineRow& r : rows) {
    // Only lines of the asked test are considered, and only the named reporter's line when one is
    // given.
    if (r.test != test || (!reporter.empty() && r.reporter != reporter)) continue;
    if (r.reporter == host) {
      found = &r;  // the subject's own line
      break;
    }
    // Otherwise the first matching line is kept, so a foreign reporter's line is returned only
    // when the subject has none.
    if (!found) found = &r;
  }
  // An unknown host, test or reporter all end here with the same 404.
  if (!found) return refuse(404, "no such test");
  return writeJSON([&](JsonWriter& w) {
    w.StartObject();
    w.Key("host");
    jsonString(w, host);
    w.Key("test");
    jsonString(w, test);
    w.Key("value");
    // The value is the full, unshortened text.
    jsonString(w, found->value);
    w.Key("status");
    w.Uint(found->status);
    if (!found->reporter.empty()) {
      w.Key("rep");
      jsonString(w, found->reporter);
    }
    w.EndObject();
  });
}

}  // namespace hivrel
