// The "RTT" value of a peer's report: whatever the parser keeps, written again and read back,
// gives the same pairs in the writer's order with the highest code at the head; and the
// display form never fails on any text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "latency/rtt_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  ParsedRTT parsed = ParseRTTValue(value);
  for (const RTTPair& p : parsed.pairs) {
    FUZZ_CHECK(!p.Host.empty());
    FUZZ_CHECK(p.Host.find(':') == std::string::npos);
  }
  std::vector<RTTPair> expected = parsed.pairs;
  std::stable_sort(expected.begin(), expected.end(), [](const RTTPair& a, const RTTPair& b) {
    return a.Code != b.Code ? a.Code > b.Code : a.Host < b.Host;
  });
  if (expected.size() > kMaxRTTPairs) expected.resize(kMaxRTTPairs);
  ParsedRTT again = ParseRTTValue(encodeRTTPairs(parsed.pairs));
  FUZZ_CHECK(again.pairs == expected);
  FUZZ_CHECK(again.head == (expected.empty() ? 0 : expected[0].Code));

  std::string shown = rttValueToMs(value);
  if (value.find(' ') == std::string_view::npos) FUZZ_CHECK(shown == value);
  return 0;
}
