// The row lists of the views, read from one snapshot of the status cache. Status and test
// lists are kept for the generation they were built from, so paging through them costs no
// rebuild.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "latency/rtt_table.h"
#include "web/views/views.h"

namespace hivrel {

namespace {

// A line's status as the lists show it: an acknowledged problem reads as OK with its comment.
std::pair<uint8_t, std::string> shownStatus(const Line& line, const testStat& t) {
  // An acknowledgement masks only a problem. Status 2 with ack "known" gives {0, "known"}, and an
  // OK line keeps an empty ack.
  if (line.Status != 0 && !t.ack.empty()) return {0, t.ack};
  return {line.Status, ""};
}

const std::vector<reportedLine>& linesOf(const hostStat& h) {
  // The static empty list lets callers iterate a subject without reported lines; the returned
  // reference stays valid.
  static const std::vector<reportedLine> none;
  return h.reported ? *h.reported : none;
}

// Calls visit(subject, record) for every subject in natural order.
template <typename Visit>
void forEachSubject(const StatusSnapshot& v, Visit visit) {
  // Both the table and the sorted names are needed. The order comes from sorted, and names missing
  // from the table or with a null record are skipped.
  if (!v.table || !v.sorted) return;
  for (const std::string& subject : *v.sorted) {
    auto it = v.table->find(subject);
    if (it != v.table->end() && it->second) visit(subject, *it->second);
  }
}

testRow lastReportedRow(const std::string& subject, const hostStat& h) {
  // The synthetic row uses the stale level as its status and lastSeen as its value.
  return {subject, "LastReported", h.lastSeen, h.stale, h.lastReporter, ""};
}

std::vector<testRow> statusRows(const StatusSnapshot& v, uint8_t status) {
  std::vector<testRow> rows;
  forEachSubject(v, [&](const std::string& subject, const hostStat& h) {
    for (const reportedLine& r : linesOf(h)) {
      // Lines without a matching test record are left out.
      const testStat* t = findTest(h.tests, r.line->Test);
      if (!t) continue;
      auto [shown, ack] = shownStatus(*r.line, *t);
      // The filter uses the shown status, so acknowledged problems appear in the OK list and not
      // in the WARN or CRIT lists.
      if (shown != status) continue;
      rows.push_back({subject, r.line->Test, summarizeValue(r.line->Test, r.line->Value), shown,
                      r.reporter, std::move(ack)});
    }
    // A stale subject adds its LastReported row to the list of its stale level, never to the OK
    // list.
    if (status != 0 && h.stale == status) rows.push_back(lastReportedRow(subject, h));
  });
  return rows;
}

std::vector<testRow> testRows(const StatusSnapshot& v, const std::string& test) {
  std::vector<testRow> rows;
  // LastReported is synthetic: every subject gets exactly one row, whatever its stale level.
  if (test == "LastReported") {
    forEachSubject(v, [&](const std::string& subject, const hostStat& h) {
      rows.push_back(lastReportedRow(subject, h));
    });
    return rows;
  }
  forEachSubject(v, [&](const std::string& subject, const hostStat& h) {
    const testStat* t = findTest(h.tests, test);
    if (!t) return;
    for (const reportedLine& r : linesOf(h)) {
      if (r.line->Test != test) continue;
      auto [shown, ack] = shownStatus(*r.line, *t);
      // This list keeps the full value, while statusRows shows a summarized one.
      rows.push_back({subject, test, r.line->Value, shown, r.reporter, std::move(ack)});
    }
  });
  return rows;
}

HostRTTPair hostPair(const RTTPair& p, const RTTThresholds& limits) {
  HostRTTPair out{p.Host, CodeHex(p.Code), 0, 0};
  // Ms stays 0 for codes at or above kCodeSessionFailed.
  if (p.Code < kCodeSessionFailed) out.Ms = CodeMs(p.Code);
  // The code is compared with the thresholds: at or above crit gives 2, at or above warn gives 1,
  // otherwise 0.
  out.Status = p.Code >= limits.crit ? 2 : p.Code >= limits.warn ? 1 : 0;
  return out;
}

}  // namespace

RowList collectStatusRows(const StatusSnapshot& s, RowCaches& c, uint8_t status) {
  // Lists are kept by generation and status, and the shared pointer lets every page request reuse
  // one list.
  return c.by_status.get(s.generation, status, [&] {
    return std::make_shared<const std::vector<testRow>>(statusRows(s, status));
  });
}

RowList collectTestRows(const StatusSnapshot& s, RowCaches& c, const std::string& test) {
  return c.by_test.get(s.generation, test, [&] {
    return std::make_shared<const std::vector<testRow>>(testRows(s, test));
  });
}

std::vector<testRow> collectAckRows(const StatusSnapshot& s) {
  std::vector<testRow> rows;
  forEachSubject(s, [&](const std::string& subject, const hostStat& h) {
    for (const reportedLine& r : linesOf(h)) {
      const testStat* t = findTest(h.tests, r.line->Test);
      // Only acknowledged non-zero lines are listed, with their raw status rather than the shown
      // 0.
      if (!t || t->ack.empty() || r.line->Status == 0) continue;
      rows.push_back({subject, r.line->Test, summarizeValue(r.line->Test, r.line->Value),
                      r.line->Status, r.reporter, t->ack});
    }
  });
  return rows;
}

std::optional<std::vector<statusGroup>> GroupAck(const StatusSnapshot& s) {
  return groupRows(collectAckRows(s));
}

std::vector<HostLineRow> HostLines(const StatusSnapshot& v, StatusCache& cache, RTTTable& rtt,
                                   std::string_view name) {
  // The name is folded before lookup, so callers may pass the form that foldIPSubject maps to the
  // subject.
  std::string subject = cache.foldIPSubject(name);
  if (!v.table) return {};
  auto it = v.table->find(subject);
  if (it == v.table->end() || !it->second) return {};
  const hostStat& h = *it->second;

  std::vector<HostLineRow> rows;
  // The first row is always LastReported, whose status is the subject's stale level.
  rows.push_back({subject, "LastReported", h.lastSeen, h.stale, h.lastReporter, "", {}});
  for (const reportedLine& r : linesOf(h)) {
    const Line& line = *r.line;
    HostLineRow row{subject, line.Test, line.Value, line.Status, r.reporter, "", {}};
    if (const testStat* t = findTest(h.tests, line.Test)) {
      // The row takes the test's status rather than the line's, and carries the ack only when the
      // line itself is not OK.
      row.status = t->status;
      if (line.Status != 0) row.ack = t->ack;
    }
    if (line.Test == "RTT") {
      std::vector<RTTPair> parsed;
      // Stored pairs are used when the record has them; otherwise the line's value is parsed, and
      // only in that case.
      if (h.rtt.empty()) parsed = ParseRTTValue(line.Value).pairs;
      const std::vector<RTTPair>& pairs = h.rtt.empty() ? parsed : h.rtt;
      if (!pairs.empty()) {
        // Thresholds are read once per RTT line, and only when there are pairs to rate.
        RTTThresholds limits = rtt.rttThresholds();
        for (const RTTPair& p : pairs) row.RTT.push_back(hostPair(p, limits));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace hivrel
