// A report: what one reporter says about one or more hosts, an ordered list of check lines.
// Its one text form, the report text, is a line per check: host, tab, status in decimal, tab,
// test, tab, value, newline; nothing is escaped. Parsing never fails: short lines are dropped
// and a malformed status reads as CRIT. A report belongs to the task that builds it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace hivrel {

class Settings;

struct Line {
  std::string Host;
  std::string Test;
  uint8_t Status = 0;  // 0 OK, 1 WARN, 2 CRIT
  std::string Value;

  bool operator==(const Line&) const = default;
};

using Page = std::vector<Line>;

// The hosts of the lines of report text whose test is `test` and whose value is `value`, read
// as Report::parse reads them, without building a Report.
std::vector<std::string> HostsOfLines(std::string_view text, std::string_view test,
                                      std::string_view value);

class Report {
 public:
  // Empty, with room for 100 lines.
  Report();

  // Adds a line; host and test are trimmed of surrounding white space, value is kept as given.
  void Append(std::string_view host, uint8_t status, std::string_view test, std::string_view value);
  // Append with the node's current MyID as the host.
  void Add(const Settings& settings, uint8_t status, std::string_view test, std::string_view value);

  // The report text, built in one buffer.
  std::string Blob() const;

  // A new report holding the lines of every non-empty text in turn.
  static Report parse(std::initializer_list<std::string_view> texts);

  const Page& page() const { return page_; }
  // The lines, moved out of a report that is not used further (no copy of a decoded report).
  Page TakePage() && { return std::move(page_); }
  // Replaces the host of line `i`.
  void SetHost(size_t i, std::string host);

 private:
  void parseInto(std::string_view text);

  Page page_;
  size_t size_ = 0;  // bytes of the report text when every status is one digit
};

}  // namespace hivrel
