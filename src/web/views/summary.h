// The fleet at a glance: one summary row per subject (counts, daemon build, last report) and
// the header tiles with the host count and the footer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "web/reply/reply.h"
#include "web/status/status_cache.h"

namespace hivrel {

class Dashboard;

struct SummaryRow {
  std::string Host;
  int64_t Ver = 0;
  std::string Version;
  int64_t Oks = 0, Warns = 0, Crits = 0;
  uint8_t Stale = 0;
  std::string Last;
  bool operator==(const SummaryRow&) const = default;
};

struct headerFooter {
  std::string tiles, nhosts, foot;
  bool operator==(const headerFooter&) const = default;
};

struct SummaryCaches {
  GenSlot unsorted;  // the encoded array of all rows
  Mutex sorted_mu;
  int64_t sorted_generation GUARDED_BY(sorted_mu) = 0;
  std::string sorted_key GUARDED_BY(sorted_mu);
  std::shared_ptr<const std::vector<SummaryRow>> sorted_rows GUARDED_BY(sorted_mu);
};

std::vector<SummaryRow> SummaryRows(Dashboard& d);
std::shared_ptr<const std::vector<SummaryRow>> sortedSummaryRows(Dashboard& d,
                                                                 const std::string& sort,
                                                                 int64_t dir);
void sortSummaryRows(std::vector<SummaryRow>& rows, const std::string& sort, int64_t dir);
// Widths of host, version, oks, warns, crits, last.
std::vector<size_t> summaryColWidths(const std::vector<SummaryRow>& rows);
headerFooter buildHeaderFooter(Dashboard& d, int64_t oks, int64_t warns, int64_t crits,
                               int64_t acked, int64_t subjects, int64_t fresh);

Reply summaryHandler(Dashboard& d, const Query& query);
Reply tilesHandler(Dashboard& d, const Query& query);

}  // namespace hivrel
