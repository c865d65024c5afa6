// Host names from the store, one per line (at most 256): the folded text's segments stand for
// input names only, together for every input name, each distinct name in exactly one segment,
// no name twice in one segment; and the folded text is the segments' displays.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hostlist/hostlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel::hostlist;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (size_t start = 0; start <= input.size() && names.size() < 256;) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    names.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::set<std::string> distinct(names.begin(), names.end()), covered;
  size_t listed = 0;
  std::string joined;
  std::vector<Segment> segs = CompressSegments(names);
  for (const Segment& s : segs) {
    if (&s != &segs.front()) joined += ',';
    joined += s.Display;
    std::vector<std::string> members = s.Expand.empty() ? std::vector{s.Display} : s.Expand;
    FUZZ_CHECK(std::set<std::string>(members.begin(), members.end()).size() == members.size());
    for (const std::string& n : members) FUZZ_CHECK(distinct.contains(n));
    covered.insert(members.begin(), members.end());
    listed += members.size();
  }
  FUZZ_CHECK(covered == distinct);
  if (distinct.size() == names.size()) FUZZ_CHECK(listed == names.size());
  FUZZ_CHECK(Compress(names) == joined);
  return 0;
}
