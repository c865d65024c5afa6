// The fleet at a glance: one summary row per subject (counts, daemon build, last report) and
// the header tiles with the host count and the footer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/reply/reply.h"
#include "web/status/generation_cache.h"
#include "web/status/status_cache.h"

namespace hivrel {

class Settings;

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
  GenerationCache<std::string> unsorted;  // the encoded array of all rows
  // The rows in the order last asked for.
  GenerationCache<std::shared_ptr<const std::vector<SummaryRow>>, std::string> sorted{1};
};

std::vector<SummaryRow> SummaryRows(const StatusSnapshot& s);
std::shared_ptr<const std::vector<SummaryRow>> sortedSummaryRows(const StatusSnapshot& s,
                                                                 SummaryCaches& c,
                                                                 const std::string& sort,
                                                                 int64_t dir);
void sortSummaryRows(std::vector<SummaryRow>& rows, const std::string& sort, int64_t dir);
// Widths of host, version, oks, warns, crits, last.
std::vector<size_t> summaryColWidths(const std::vector<SummaryRow>& rows);
headerFooter buildHeaderFooter(const Settings& settings, const FleetTotals& t);

// "/api/summary": the rows ("sort", "dir", "q", paging).
Reply summaryView(const StatusSnapshot& s, const Query& query, SummaryCaches& caches);
// "/api/tiles": the tiles, host count and footer of the snapshot's totals.
Reply tilesView(const StatusSnapshot& s, const Settings& settings);

}  // namespace hivrel
