/*
 * Reads and writes the report text. forEachLine splits a text into lines and fields. Report::parse
 * and HostsOfLines both use it, so they accept the same lines and trim them the same way. Append
 * is the one place a line enters a Report, whether it comes from parsing or from a caller. Append
 * keeps size_ as a running estimate of the text length, and Blob uses it to size its output buffer
 * in one step.
 */
#include "report/report.h"

#include <charconv>

#include "base/text.h"
#include "config/settings.h"

namespace hivrel {
namespace {

constexpr size_t kInitialLines = 100;

// A signed decimal with an optional sign and nothing else, kept only when 0 to 2.
uint8_t parseStatus(std::string_view field) {
  std::optional<int64_t> n = ParseInt64(field);
  // Any field that does not read as an integer from 0 to 2 becomes CRIT. For example "7", "-1", "
  // 1" and "" all give 2, while "+1" gives 1.
  if (!n || *n < 0 || *n > 2) return 2;
  return static_cast<uint8_t>(*n);
}

// Calls fn(host, status, test, value) for every complete line of report text: four
// tab-separated fields; lines with fewer are skipped. The value is trimmed here, host and test
// by the caller.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // On the last line, when there is no newline, nl is npos and substr(0, npos) takes the whole
    // rest, so a missing final newline still yields a line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    // Only three fields are cut at tabs, so everything after the third tab, more tabs included,
    // stays in the value.
    std::string_view fields[3];
    bool complete = true;
    for (std::string_view& field : fields) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        complete = false;
        break;
      }
      field = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    // Trimming the value is also what strips the CR of a CRLF line ending.
    if (complete) fn(fields[0], fields[1], fields[2], TrimSpace(line));
  }
}

}  // namespace

std::vector<std::string> HostsOfLines(std::string_view text, std::string_view test,
                                      std::string_view value) {
  std::vector<std::string> hosts;
  forEachLine(text, [&](std::string_view host, std::string_view, std::string_view line_test,
                        std::string_view line_value) {
    // The value was already trimmed by forEachLine, and the test is trimmed here, so a match means
    // the same as the check the parser's output would pass.
    if (line_value == value && TrimSpace(line_test) == test) {
      hosts.emplace_back(TrimSpace(host));
    }
  });
  return hosts;
}

Report::Report() { page_.reserve(kInitialLines); }

void Report::Append(std::string_view host, uint8_t status, std::string_view test,
                    std::string_view value) {
  Line line{std::string(TrimSpace(host)), std::string(TrimSpace(test)), status, std::string(value)};
  // The 5 counts three tabs, one status digit and the newline. For host "web01", test "disk" and
  // value "80%", that is 5+4+3+5 = 17 bytes, the exact length Blob writes for that line.
  size_ += line.Host.size() + line.Test.size() + line.Value.size() + 5;
  page_.push_back(std::move(line));
}

void Report::Add(const Settings& settings, uint8_t status, std::string_view test,
                 std::string_view value) {
  Append(settings.MyID(), status, test, value);
}

void Report::SetHost(size_t i, std::string host) {
  // Keeps size_ equal to the sum Append would have counted with the new host.
  size_ = size_ - page_[i].Host.size() + host.size();
  page_[i].Host = std::move(host);
}

std::string Report::Blob() const {
  std::string out;
  out.reserve(size_);
  char digits[4];
  for (const Line& line : page_) {
    out.append(line.Host).push_back('\t');
    // A status of 0 to 2 is one digit. Larger values passed to Append take more digits than size_
    // counted, so the reserve is only a starting size.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line.Status);
    out.append(digits, end).push_back('\t');
    out.append(line.Test).push_back('\t');
    out.append(line.Value).push_back('\n');
  }
  return out;
}

Report Report::parse(std::initializer_list<std::string_view> texts) {
  Report report;
  for (std::string_view text : texts)
    if (!text.empty()) report.parseInto(text);
  return report;
}

void Report::parseInto(std::string_view text) {
  forEachLine(text,
              [this](std::string_view host, std::string_view status, std::string_view test,
                     std::string_view value) { Append(host, parseStatus(status), test, value); });
}

}  // namespace hivrel
