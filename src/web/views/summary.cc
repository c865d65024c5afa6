// The Fleet table (one row per subject) and the header tiles. The full unsorted list, which
// the page's search asks for every few seconds, is encoded once per cache generation; one
// sorted list is kept for the order the page last asked for.
#include "web/views/summary.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/settings.h"
#include "web/status/order.h"
#include "web/views/views.h"

namespace hivrel {

namespace {

std::vector<SummaryRow> rowsOf(const StatusSnapshot& v) {
  std::vector<SummaryRow> rows;
  if (!v.table) return rows;
  rows.reserve(v.table->size());
  for (const auto& [subject, h] : *v.table) {
    if (!h) continue;
    // Version starts empty and is filled from the "Hivrel.Version" test's value when the subject
    // reports one.
    SummaryRow row{subject, h->version, "", h->oks, h->warns, h->crits, h->stale, h->lastSeen};
    if (const testStat* t = findTest(h->tests, "Hivrel.Version")) row.Version = t->value;
    // Staleness counts once more: level 1 adds a warning and level 2 a critical, so a late subject
    // with one WARN line shows 2 warnings.
    if (h->stale == 1) ++row.Warns;
    if (h->stale == 2) ++row.Crits;
    rows.push_back(std::move(row));
  }
  return rows;
}

void writeSummaryRow(JsonWriter& w, const SummaryRow& r) {
  w.StartObject();
  w.Key("host");
  jsonString(w, r.Host);
  w.Key("ver");
  w.Int64(r.Ver);
  w.Key("version");
  jsonString(w, r.Version);
  w.Key("oks");
  w.Int64(r.Oks);
  w.Key("warns");
  w.Int64(r.Warns);
  w.Key("crits");
  w.Int64(r.Crits);
  w.Key("stale");
  w.Uint(r.Stale);
  w.Key("last");
  jsonString(w, r.Last);
  w.EndObject();
}

template <typename It>
std::string summaryJSON(It begin, It end) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartArray();
  for (It it = begin; it != end; ++it) writeSummaryRow(w, *it);
  w.EndArray();
  // Taking an iterator range lets a page be encoded straight from the list without copying it.
  return std::string(buf.GetString(), buf.GetSize());
}

bool hostLess(const SummaryRow& a, const SummaryRow& b) {
  // Case-sensitive natural order: "Web2" < "db1" < "web9" < "web10".
  return naturalCompare(a.Host, b.Host, false);
}

// The number a numeric sort orders by; null for any other sort name.
int64_t SummaryRow::*numericField(const std::string& sort) {
  if (sort == "ver") return &SummaryRow::Ver;
  if (sort == "oks") return &SummaryRow::Oks;
  if (sort == "warns") return &SummaryRow::Warns;
  if (sort == "crits") return &SummaryRow::Crits;
  return nullptr;
}

}  // namespace

std::vector<SummaryRow> SummaryRows(const StatusSnapshot& s) { return rowsOf(s); }

void sortSummaryRows(std::vector<SummaryRow>& rows, const std::string& sort, int64_t dir) {
  // Only a negative dir sorts descending; 0 and positive values sort ascending.
  bool descending = dir < 0;
  if (sort == "last") {
    // Ties always fall back to ascending host order, even when descending. With crits -1, rows of
    // 3, 1, 1 and 0 crits give web9, then db1 before web10, then Web2.
    std::stable_sort(rows.begin(), rows.end(), [&](const SummaryRow& a, const SummaryRow& b) {
      if (a.Last != b.Last) return descending ? a.Last > b.Last : a.Last < b.Last;
      return hostLess(a, b);
    });
  } else if (int64_t SummaryRow::*field = numericField(sort)) {
    std::stable_sort(rows.begin(), rows.end(), [&](const SummaryRow& a, const SummaryRow& b) {
      if (a.*field != b.*field) return descending ? a.*field > b.*field : a.*field < b.*field;
      return hostLess(a, b);
    });
  } else {
    // Any other sort name, including "" and "host", sorts by host with dir applied.
    std::stable_sort(rows.begin(), rows.end(), [&](const SummaryRow& a, const SummaryRow& b) {
      return descending ? hostLess(b, a) : hostLess(a, b);
    });
  }
}

std::shared_ptr<const std::vector<SummaryRow>> sortedSummaryRows(const StatusSnapshot& s,
                                                                 SummaryCaches& c,
                                                                 const std::string& sort,
                                                                 int64_t dir) {
  // The key is dir, a NUL, then sort. The NUL keeps ("1", "0x") apart from ("10", "x").
  std::string key = std::to_string(dir);
  key += '\0';
  key += sort;
  // The sorted cache holds one key, so alternating between two orders rebuilds the list each time.
  return c.sorted.get(s.generation, key, [&] {
    std::vector<SummaryRow> rows = rowsOf(s);
    sortSummaryRows(rows, sort, dir);
    return std::make_shared<const std::vector<SummaryRow>>(std::move(rows));
  });
}

std::vector<size_t> summaryColWidths(const std::vector<SummaryRow>& rows) {
  std::vector<size_t> w = {4, 7, 2, 4, 4, 9};  // the lengths of the column titles
  for (const SummaryRow& r : rows) {
    w[0] = std::max(w[0], r.Host.size());
    w[1] = std::max(w[1], r.Version.size());
    // Numeric widths are the lengths of the decimal text: 12345 gives 5, and a minus sign counts.
    w[2] = std::max(w[2], std::to_string(r.Oks).size());
    w[3] = std::max(w[3], std::to_string(r.Warns).size());
    w[4] = std::max(w[4], std::to_string(r.Crits).size());
    w[5] = std::max(w[5], r.Last.size());
  }
  return w;
}

headerFooter buildHeaderFooter(const Settings& settings, const FleetTotals& t) {
  auto tile = [](const char* kind, const char* status, int64_t n, const char* label) {
    return std::string("<a class=\"tile ") + kind + "\" data-s=\"" + status + "\"><b>" +
           std::to_string(n) + "</b> " + label + "</a>";
  };
  headerFooter hf;
  // data-s carries the status each tile stands for: 0, 1, 2 or "ack".
  hf.tiles = tile("ok", "0", t.oks, "OK") + tile("warn", "1", t.warns, "WARN") +
             tile("crit", "2", t.crits, "CRIT") + tile("ack", "ack", t.acked, "ACK");
  hf.nhosts = std::to_string(t.subjects);
  // The node ID and build are HTML-escaped because the footer is HTML.
  hf.foot = "<span>server <b>" + htmlEscape(settings.MyID()) + "</b></span>" + "<span>build <b>" +
            htmlEscape(settings.Version()) + "</b></span>" + "<span><b>" + std::to_string(t.fresh) +
            "</b> online</span>";
  return hf;
}

Reply summaryView(const StatusSnapshot& s, const Query& query, SummaryCaches& caches) {
  TraceScope trace;
  Paging p = pagedQuery(query);
  std::string sort = query.first("sort");
  // A missing or unparsable dir becomes 0, which sorts ascending.
  int64_t dir = ParseInt64(query.first("dir")).value_or(0);
  // The query and each host are lowered, so the search is a case-insensitive substring match.
  std::string q = ToLowerAscii(query.first("q"));

  // With no count, sort or search, the cached unsorted array is returned without headers, even
  // when start is set.
  if (p.count == 0 && sort.empty() && q.empty()) {
    return replyJSON(caches.unsorted.get(s.generation, [&] {
      std::vector<SummaryRow> rows = SummaryRows(s);
      return summaryJSON(rows.begin(), rows.end());
    }));
  }

  // Filtering walks the sorted list, so matches keep the requested order; they are copied into
  // filtered.
  std::shared_ptr<const std::vector<SummaryRow>> sorted = sortedSummaryRows(s, caches, sort, dir);
  std::vector<SummaryRow> filtered;
  if (!q.empty()) {
    for (const SummaryRow& r : *sorted) {
      if (ToLowerAscii(r.Host).find(q) != std::string::npos) filtered.push_back(r);
    }
  }
  const std::vector<SummaryRow>& rows = q.empty() ? *sorted : filtered;

  Reply reply = replyJSON("[]");
  std::vector<size_t> widths = summaryColWidths(rows);
  const char* names[] = {"X-Col-Host",  "X-Col-Ver",   "X-Col-Oks",
                         "X-Col-Warns", "X-Col-Crits", "X-Col-Last"};
  // The widths and total describe every matching row, not only the requested page.
  for (size_t i = 0; i < widths.size(); ++i) reply.setHeader(names[i], std::to_string(widths[i]));
  reply.setHeader("X-Total-Lines", std::to_string(rows.size()));

  // A start at or past the end leaves the body "[]" but keeps the headers.
  if (static_cast<uint64_t>(p.start) >= rows.size()) return reply;
  // Count 0 means to the end. Start 1 with count 2 over 4 rows gives rows 1 and 2.
  size_t end = p.count == 0
                   ? rows.size()
                   : std::min<uint64_t>(rows.size(), static_cast<uint64_t>(p.start + p.count));
  reply.body = summaryJSON(rows.begin() + p.start, rows.begin() + end);
  return reply;
}

Reply tilesView(const StatusSnapshot& s, const Settings& settings) {
  TraceScope trace;
  headerFooter hf = buildHeaderFooter(settings, s.totals);
  return writeJSON([&](JsonWriter& w) {
    w.StartObject();
    w.Key("tiles");
    // The tiles and footer are HTML fragments carried as JSON strings.
    jsonString(w, hf.tiles);
    w.Key("nhosts");
    jsonString(w, hf.nhosts);
    w.Key("foot");
    jsonString(w, hf.foot);
    w.EndObject();
  });
}

}  // namespace hivrel
