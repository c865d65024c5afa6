// Sorting by trailing number, splitting off the tail, and folding the numbers of each prefix
// into ranges.
#include <algorithm>
#include <map>

#include "hostlist/hostlist_internal.h"

namespace hivrel::hostlist {
namespace {

// Returns the start of the digit run that ends at end, or end itself when the byte before it is
// not a digit.
size_t digitRunStart(std::string_view s, size_t end) {
  while (end > 0 && isDigit(s[end - 1])) --end;
  return end;
}

// Zero-padded numbers of different widths never share a range; unpadded ones share class 1.
size_t widthClass(std::string_view digits) {
  // 7 and 12 give 1, 08 gives 2, and 007 gives 3.
  return digits.size() == 1 || digits[0] != '0' ? 1 : digits.size();
}

struct numRange {
  std::string_view start, end;
  // endNum is the value of end; a later number is checked against it when it tries to continue the
  // range.
  uint64_t endNum;
};

struct pfxState {
  std::vector<numRange> ranges;
  std::map<size_t, size_t> lastIdx;  // width class -> index in ranges
};

std::string renderPrefix(std::string_view prefix, const pfxState& st) {
  const std::vector<numRange>& ranges = st.ranges;
  // A lone single value is written without brackets, so prefix db with 5 gives db5. Anything else
  // becomes a list such as web[01-03,05].
  if (ranges.size() == 1 && ranges[0].start == ranges[0].end) {
    return std::string(prefix) + std::string(ranges[0].start);
  }
  std::string out(prefix);
  out += '[';
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ',';
    out += ranges[i].start;
    if (ranges[i].start != ranges[i].end) {
      out += '-';
      out += ranges[i].end;
    }
  }
  out += ']';
  return out;
}

}  // namespace

uint64_t digitValue(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  // The cap is 19 significant digits because the largest 64-bit value has 20 digits, so the loop
  // below cannot overflow. Empty text or all zeros give 0.
  if (digits.size() - first > 19) return kTooLarge;
  uint64_t v = 0;
  for (char c : digits.substr(first)) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// web12 gives 12; web gives 0 because its digit run is empty.
uint64_t lastNum(std::string_view s) { return digitValue(s.substr(digitRunStart(s, s.size()))); }

bool numSuffixLess(std::string_view a, std::string_view b) {
  uint64_t na = lastNum(a), nb = lastNum(b);
  return na != nb ? na < nb : a < b;
}

void sortByNumSuffix(std::vector<std::string_view>& names) {
  std::vector<std::pair<uint64_t, std::string_view>> keyed;
  keyed.reserve(names.size());
  for (std::string_view n : names) keyed.emplace_back(lastNum(n), n);
  // Pairs sort by value, then by text, which is the same order as numSuffixLess.
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 0; i < names.size(); ++i) names[i] = keyed[i].second;
}

std::pair<std::string_view, std::string_view> splitSuffix(std::string_view s) {
  size_t last = s.find_last_of("0123456789");
  // When the name has no digit, the tail starts at the last dot, or is empty when there is no dot.
  if (last == std::string_view::npos) {
    size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return {s, ""};
    return {s.substr(0, dot), s.substr(dot)};
  }
  size_t i = last + 1;
  // A number inside a word (web01x) stays with the tail.
  if (i < s.size() && s[i] != '.') i = digitRunStart(s, i);
  return {s.substr(0, i), s.substr(i)};
}

std::vector<std::string> compressInner(std::vector<std::string_view> names) {
  // Sorting by number first lets each range grow in ascending order. The map then emits the
  // prefixes in byte order, after the names that have no trailing number.
  sortByNumSuffix(names);
  std::vector<std::string> out;
  std::map<std::string_view, pfxState> prefixes;
  for (std::string_view name : names) {
    size_t cut = digitRunStart(name, name.size());
    if (cut == name.size()) {
      out.emplace_back(name);
      continue;
    }
    std::string_view digits = name.substr(cut);
    pfxState& st = prefixes[name.substr(0, cut)];
    uint64_t c = digitValue(digits);
    size_t w = widthClass(digits);
    auto found = st.lastIdx.find(w);
    // An unpadded number may continue the padded range of its own width (08-09 then 10).
    if (found == st.lastIdx.end() && w == 1) found = st.lastIdx.find(digits.size());
    // Tracing web08, web09, web10: 08 opens a range in class 2 and 09 extends it. 10 finds no
    // class-1 range, so it extends the class-2 range, giving web[08-10].
    if (found != st.lastIdx.end() && isNext(st.ranges[found->second].endNum, c)) {
      size_t idx = found->second;
      st.ranges[idx].end = digits;
      st.ranges[idx].endNum = c;
      // Recording the range under the new class as well lets later unpadded numbers keep extending
      // it.
      st.lastIdx[w] = idx;
    } else {
      st.ranges.push_back({digits, digits, c});
      st.lastIdx[w] = st.ranges.size() - 1;
    }
  }
  for (const auto& [prefix, st] : prefixes) out.push_back(renderPrefix(prefix, st));
  return out;
}

}  // namespace hivrel::hostlist
