// Report text from outside (stored blobs, uploaded files): parsing any bytes, serialising the
// result and parsing that again must give the same lines and the same text, every kept line
// must survive its own serialisation, and the count and statuses of the kept lines must match
// a plain reading of the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "report/report.h"

namespace hivrel {
namespace {

bool isTrimmed(std::string_view s) { return TrimSpace(s) == s; }

// The status a field means: a signed decimal from 0 to 2, anything else CRIT.
uint8_t modelStatus(std::string_view field) {
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    bool negative = field[0] == '-';
    field.remove_prefix(1);
    if (negative)
      return field.find_first_not_of('0') == std::string_view::npos && !field.empty() ? 0 : 2;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return 2;
  field.remove_prefix(std::min(field.size(), field.find_first_not_of('0')));
  if (field.empty()) return 0;
  return field.size() == 1 && field[0] <= '2' ? static_cast<uint8_t>(field[0] - '0') : 2;
}

// The statuses of the lines a reader keeps: non-empty lines with at least three tabs.
std::vector<uint8_t> modelStatuses(std::string_view text) {
  std::vector<uint8_t> statuses;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || line.find('\t', t2 + 1) == std::string_view::npos) continue;
    statuses.push_back(modelStatus(line.substr(t1 + 1, t2 - t1 - 1)));
  }
  return statuses;
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Report report = Report::parse({text});
  std::vector<uint8_t> statuses = modelStatuses(text);
  FUZZ_CHECK(report.page().size() == statuses.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    const Line& line = report.page()[i];
    FUZZ_CHECK(line.Status == statuses[i]);
    FUZZ_CHECK(line.Host.find_first_of("\t\n") == std::string::npos && isTrimmed(line.Host));
    FUZZ_CHECK(line.Test.find_first_of("\t\n") == std::string::npos && isTrimmed(line.Test));
    FUZZ_CHECK(line.Value.find('\n') == std::string::npos && isTrimmed(line.Value));
  }

  std::string blob = report.Blob();
  Report again = Report::parse({blob});
  FUZZ_CHECK(again.page() == report.page());
  FUZZ_CHECK(again.Blob() == blob);

  // Several texts read as their lines one after another.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  Report split = Report::parse({text.substr(0, cut), text.substr(cut)});
  std::string joined = std::string(text.substr(0, cut)) + "\n" + std::string(text.substr(cut));
  FUZZ_CHECK(split.page() == Report::parse({joined}).page());
  return 0;
}
