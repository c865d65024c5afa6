// The read-only list views over the status cache: all lines of one status across the fleet,
// all lines of one test, all lines about one subject, and the full value of one line. Row
// lists are built once per cache generation and then paged; identical lines from many hosts
// fold into groups whose host lists are written as compact ranges.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostlist/hostlist.h"
#include "web/reply/reply.h"
#include "web/status/generation_cache.h"
#include "web/status/status_cache.h"

namespace hivrel {

class RTTTable;

struct testRow {
  std::string host, test, value;
  uint8_t status = 0;
  std::string reporter, ack;
  bool operator==(const testRow&) const = default;
};

// One RTT pair as the host view shows it.
struct HostRTTPair {
  std::string To;
  std::string Code;  // two uppercase hexadecimal digits
  double Ms = 0;
  uint8_t Status = 0;
  bool operator==(const HostRTTPair&) const = default;
};

struct HostLineRow {
  std::string host, test, value;
  uint8_t status = 0;
  std::string reporter, ack;
  std::vector<HostRTTPair> RTT;
  bool operator==(const HostLineRow&) const = default;
};

struct statusGroup {
  uint8_t status = 0;
  std::string test, value;
  int64_t count = 0, ack = 0;
  std::vector<std::string> acks;
  int64_t ackmore = 0;
  std::string rep;
  std::vector<std::string> reps;
  std::vector<hostlist::Segment> segs;
  bool operator==(const statusGroup&) const = default;
};

using RowList = std::shared_ptr<const std::vector<testRow>>;

// Row lists per status and per test, each kept for one generation of the status cache.
struct RowCaches {
  GenerationCache<RowList, uint8_t> by_status;
  GenerationCache<RowList, std::string> by_test;
};

RowList collectStatusRows(const StatusSnapshot& s, RowCaches& c, uint8_t status);
RowList collectTestRows(const StatusSnapshot& s, RowCaches& c, const std::string& test);
std::vector<testRow> collectAckRows(const StatusSnapshot& s);
// Groups of the acknowledged rows; empty when there are more than 1000.
std::optional<std::vector<statusGroup>> GroupAck(const StatusSnapshot& s);
// Empty when there are more than 1000 groups.
std::optional<std::vector<statusGroup>> groupRows(const std::vector<testRow>& rows);
std::vector<testRow> summarizedRows(const std::vector<testRow>& rows);
// The rows of one subject (the name an IP address stands for, see StatusCache::foldIPSubject),
// its RTT pairs graded by `rtt`'s thresholds.
std::vector<HostLineRow> HostLines(const StatusSnapshot& s, StatusCache& cache, RTTTable& rtt,
                                   std::string_view name);

// A value shortened for lists: at most 160 bytes, never cut inside a UTF-8 character.
std::string summarizeValue(std::string_view test, std::string_view value);
// The HTML of a shortened value with its "show full value" control.
std::string valueHTML(std::string_view host, std::string_view test, std::string_view reporter,
                      std::string_view value);
std::string htmlEscape(std::string_view text);
// The longest host and test (bytes) among the rows.
std::pair<size_t, size_t> rowColWidths(const std::vector<testRow>& rows);

// One row object of a streamed JSON array; `first` is cleared once a row is written.
void writeRow(std::string& out, bool& first, const HostLineRow& row);
Reply writeGrouped(const std::vector<statusGroup>& groups);

// "/api/status": one status across the fleet ("status", "q", "group", paging).
Reply statusView(const StatusSnapshot& s, const Query& query, RowCaches& rows);
// "/api/test": one test across the fleet ("test", "group", paging).
Reply testView(const StatusSnapshot& s, const Query& query, RowCaches& rows);
// "/api/host": every line about one subject ("host"), streamed.
Reply hostView(const StatusSnapshot& s, const Query& query, StatusCache& cache, RTTTable& rtt);
// "/api/value": the full value of one line ("host", "test", "reporter").
Reply valueView(const StatusSnapshot& s, const Query& query, StatusCache& cache, RTTTable& rtt);

}  // namespace hivrel
