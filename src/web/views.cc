// The four read-only endpoints over the status cache: one status across the fleet, one test,
// one subject (streamed row by row) and the full value of one line.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "web/dashboard.h"
#include "web/order.h"
#include "web/row_json.h"
#include "web/views.h"

namespace hivrel {

namespace {

// Longest accepted host, test and reporter parameters in bytes; longer ones are refused with 400.
constexpr size_t kMaxHostParam = 256;
constexpr size_t kMaxTestParam = 128;
constexpr size_t kMaxReporterParam = 256;
// The host view hands its rows to the connection in pieces of about this size.
constexpr size_t kStreamPiece = 16 * 1024;
// Body sent when ack grouping yields nothing.
constexpr std::string_view kEmptyGroups = R"({"grouped":true,"total":0,"groups":[]})";

// Case-insensitive: ok, warning and critical map to 0, 1 and 2, anything else to none.
std::optional<uint8_t> statusParam(std::string_view text) {
  std::string lower = ToLowerAscii(text);
  if (lower == "ok") return 0;
  if (lower == "warning") return 1;
  if (lower == "critical") return 2;
  return std::nullopt;
}

// A required parameter of at most `limit` bytes, or empty after the refusal is written.
std::optional<std::string> requiredParam(const httplib::Request& req, httplib::Response& res,
                                         const char* name, size_t limit, const char* missing,
                                         const char* too_long) {
  std::string value = firstParam(req, name);
  // An empty value counts as missing, so host= gets the missing message, not the length one.
  if (value.empty() || value.size() > limit) {
    refuse(res, 400, value.empty() ? missing : too_long);
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> hostParam(const httplib::Request& req, httplib::Response& res) {
  return requiredParam(req, res, "host", kMaxHostParam, "missing host", "host name too long");
}

std::optional<std::string> testParam(const httplib::Request& req, httplib::Response& res) {
  return requiredParam(req, res, "test", kMaxTestParam, "missing test", "test name too long");
}

void setColumns(httplib::Response& res, const std::vector<testRow>& rows) {
  // Widest host and test name among all the given rows, sent as headers.
  auto [host, test] = rowColWidths(rows);
  res.set_header("X-Col-Host", std::to_string(host));
  res.set_header("X-Col-Test", std::to_string(test));
}

// The rows as a JSON array; `as_ok` writes every status as 0.
void replyRows(httplib::Response& res, const std::vector<const testRow*>& rows, bool as_ok) {
  writeJSON(res, [&](JsonWriter& w) {
    w.StartArray();
    for (const testRow* r : rows) {
      writeRowObject(w, r->host, r->test, r->value, as_ok ? 0 : r->status, r->reporter, r->ack);
    }
    w.EndArray();
  });
}

// One line per row, an empty line between hosts.
std::string plainRows(const std::vector<const testRow*>& rows) {
  // Example: rows web1 disk, web1 load, web2 disk give three lines with a blank one before web2,
  // and no trailing newline.
  std::string out;
  const testRow* previous = nullptr;
  for (const testRow* r : rows) {
    if (previous) out += previous->host == r->host ? "\n" : "\n\n";
    out += r->host + "  " + r->test + "  " + r->value;
    // The reporter is shown only when it differs from the host.
    if (!r->reporter.empty() && r->reporter != r->host) out += "  (via " + r->reporter + ")";
    if (!r->ack.empty()) out += " [acked: " + r->ack + "]";
    previous = r;
  }
  return out;
}

void replyAckGroups(Dashboard& d, httplib::Response& res) {
  std::optional<std::vector<statusGroup>> groups = GroupAck(d);
  if (groups) {
    writeGrouped(res, *groups);
  } else {
    replyJSON(res, std::string(kEmptyGroups));
  }
}

}  // namespace

// status=ack returns acknowledged lines grouped; ok, warning or critical list rows in that status,
// grouped, as plain text or as a JSON page.
void statusHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res) {
  TraceScope trace;
  // Refreshes before reading so the rows reflect the latest rebuild.
  d.cache.refreshIfStale();
  res.status = 200;
  std::string status_text = ToLowerAscii(firstParam(req, "status"));
  // Checked before parsing since statusParam does not accept ack; a missing status is refused as
  // invalid.
  if (status_text == "ack") {
    replyAckGroups(d, res);
    return;
  }
  std::optional<uint8_t> status = statusParam(status_text);
  if (!status) {
    refuse(res, 400, "invalid status");
    return;
  }
  RowList rows = collectStatusRows(d, *status);
  if (firstParam(req, "group") == "1") {
    // When groupRows refuses (over 1000 groups), the request falls through to the flat list.
    if (std::optional<std::vector<statusGroup>> groups = groupRows(*rows)) {
      writeGrouped(res, *groups);
      return;
    }
  }
  // Column widths cover every row in the status, before the q filter.
  setColumns(res, *rows);

  // q matches a case-insensitive substring of the host only.
  std::string q = ToLowerAscii(firstParam(req, "q"));
  std::vector<const testRow*> kept;
  kept.reserve(rows->size());
  for (const testRow& r : *rows) {
    if (q.empty() || ToLowerAscii(r.host).find(q) != std::string::npos) kept.push_back(&r);
  }
  res.set_header("X-Total-Lines", std::to_string(kept.size()));

  Paging p = pagedQuery(req);
  // Without a count the whole filtered list comes back as plain text, unpaged.
  if (p.count == 0) {
    res.set_content(plainRows(kept), "text/plain");
    return;
  }
  if (static_cast<uint64_t>(p.start) >= kept.size()) {
    replyJSON(res, "[]");
    return;
  }
  size_t end = std::min<uint64_t>(kept.size(), static_cast<uint64_t>(p.start + p.count));
  // The tail is erased first so end still indexes the right row; start 10 and count 5 over 12 rows
  // keep rows 10 and 11.
  kept.erase(kept.begin() + end, kept.end());
  kept.erase(kept.begin(), kept.begin() + p.start);
  // Rows in this view are written with status 0.
  replyRows(res, kept, true);
}

void testHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res) {
  TraceScope trace;
  d.cache.refreshIfStale();
  res.status = 200;
  std::optional<std::string> test = testParam(req, res);
  if (!test) return;
  RowList rows = collectTestRows(d, *test);
  if (firstParam(req, "group") == "1") {
    // Values are summarized before grouping, then groups are reordered worst status first and then
    // by natural value order, replacing groupRows' test-first order.
    if (std::optional<std::vector<statusGroup>> groups = groupRows(summarizedRows(*rows))) {
      std::stable_sort(groups->begin(), groups->end(),
                       [](const statusGroup& a, const statusGroup& b) {
                         if (a.status != b.status) return a.status > b.status;
                         return naturalCompare(a.value, b.value, false);
                       });
      writeGrouped(res, *groups);
      return;
    }
  }

  Paging p = pagedQuery(req);
  size_t begin = 0, end = rows->size();
  // Unlike the status view, no count means all rows as JSON.
  if (p.count > 0) {
    if (static_cast<uint64_t>(p.start) >= rows->size()) {
      res.set_header("X-Total-Lines", std::to_string(rows->size()));
      replyJSON(res, "[]");
      return;
    }
    begin = p.start;
    end = std::min<uint64_t>(rows->size(), static_cast<uint64_t>(p.start + p.count));
  }
  // Only the page slice is summarized and measured for widths, while X-Total-Lines counts every
  // row.
  std::vector<testRow> page =
      summarizedRows(std::vector<testRow>(rows->begin() + begin, rows->begin() + end));
  setColumns(res, page);
  res.set_header("X-Total-Lines", std::to_string(rows->size()));
  std::vector<const testRow*> shown;
  shown.reserve(page.size());
  for (const testRow& r : page) shown.push_back(&r);
  replyRows(res, shown, false);
}

void hostHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res) {
  TraceScope trace;
  // The host is checked before refreshing, so a refused request causes no rebuild.
  std::optional<std::string> host = hostParam(req, res);
  if (!host) return;
  d.cache.refreshIfStale();
  res.status = 200;
  // Held by shared_ptr and captured by value so the rows outlive the handler while the reply
  // streams.
  auto rows = std::make_shared<const std::vector<HostLineRow>>(HostLines(d, *host));
  res.set_chunked_content_provider(
      "application/json", [rows](size_t, httplib::DataSink& sink) {
        std::string piece = "[";
        bool first = true;
        for (const HostLineRow& row : *rows) {
          // writeRow uses first to place commas between rows.
          writeRow(piece, first, row);
          if (piece.size() >= kStreamPiece) {
            if (!sink.write(piece.data(), piece.size())) return false;
            piece.clear();
          }
        }
        piece += ']';
        if (!sink.write(piece.data(), piece.size())) return false;
        sink.done();
        return true;
      });
}

void valueHandler(Dashboard& d, const httplib::Request& req, httplib::Response& res) {
  TraceScope trace;
  std::optional<std::string> host = hostParam(req, res);
  if (!host) return;
  std::optional<std::string> test = testParam(req, res);
  if (!test) return;
  // Optional; when given, only lines from that reporter match.
  std::string reporter = firstParam(req, "reporter");
  if (reporter.size() > kMaxReporterParam) {
    refuse(res, 400, "reporter name too long");
    return;
  }
  d.cache.refreshIfStale();
  res.status = 200;

  std::vector<HostLineRow> rows = HostLines(d, *host);
  const HostLineRow* found = nullptr;
  for (const HostLineRow& r : rows) {
    if (r.test != *test || (!reporter.empty() && r.reporter != reporter)) continue;
    // The subject's own line wins and ends the search; otherwise the first matching line in
    // HostLines order is kept.
    if (r.reporter == *host) {
      found = &r;  // the subject's own line
      break;
    }
    if (!found) found = &r;
  }
  if (!found) {
    refuse(res, 404, "no such test");
    return;
  }
  writeJSON(res, [&](JsonWriter& w) {
    w.StartObject();
    w.Key("host");
    jsonString(w, *host);
    w.Key("test");
    jsonString(w, *test);
    w.Key("value");
    jsonString(w, found->value);
    w.Key("status");
    w.Uint(found->status);
    // rep is left out for a line without a reporter.
    if (!found->reporter.empty()) {
      w.Key("rep");
      jsonString(w, found->reporter);
    }
    w.EndObject();
  });
}

}  // namespace hivrel
