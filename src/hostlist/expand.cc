// Reading a folded text back: its top-level pieces and the names each piece stands for.
#include "hostlist/hostlist_internal.h"

namespace hivrel::hostlist {
namespace {

// Splits at every comma without regard for brackets: "" gives one empty part, and "a," gives "a"
// and "".
std::vector<std::string_view> splitAtCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t comma; (comma = s.find(',', start)) != std::string_view::npos; start = comma + 1) {
    parts.push_back(s.substr(start, comma - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

// A range bound: digits only, small enough to count with.
std::optional<uint64_t> parseBound(std::string_view s) {
  // Refuses empty text and any non-digit such as a sign or space. It also refuses digitValue's
  // kTooLarge result for more than 19 significant digits, so no bound is ever kTooLarge.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t v = digitValue(s);
  if (v == kTooLarge) return std::nullopt;
  return v;
}

}  // namespace

// Depth counters let commas inside groups pass: "web[01-03,05],db" gives "web[01-03,05]" and "db".
// The result always holds at least one piece.
std::vector<std::string_view> splitCompressed(std::string_view s) {
  std::vector<std::string_view> pieces;
  int square = 0, brace = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '[':
        ++square;
        break;
      case ']':
        --square;
        break;
      case '{':
        ++brace;
        break;
      case '}':
        --brace;
        break;
      case ',':
        if (square == 0 && brace == 0) {
          pieces.push_back(s.substr(start, i - start));
          start = i + 1;
        }
        break;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string formatNum(uint64_t value, std::string_view start) {
  std::string digits = std::to_string(value);
  // Only a start of two or more characters that begins with 0 sets a width: (9, "08") gives "09",
  // (10, "08") gives "10", and (5, "0") stays "5".
  if (start.size() >= 2 && start[0] == '0' && digits.size() < start.size()) {
    digits.insert(0, start.size() - digits.size(), '0');
  }
  return digits;
}

std::vector<std::string> expandGroup(std::string_view content, char opener) {
  std::vector<std::string> items;
  for (std::string_view part : splitAtCommas(content)) {
    size_t dash = part.find('-');
    // Brace items, and square items without a dash, are taken as written. A range whose bounds
    // fail to parse is dropped, and one whose start is above its end yields nothing.
    if (opener == '{' || dash == std::string_view::npos) {
      items.emplace_back(part);
      continue;
    }
    std::string_view start = part.substr(0, dash);
    std::optional<uint64_t> from = parseBound(start), to = parseBound(part.substr(dash + 1));
    if (!from || !to) continue;
    for (uint64_t v = *from; v <= *to; ++v) items.push_back(formatNum(v, start));
  }
  return items;
}

std::vector<std::string> expandBracket(std::string_view piece,
                                       const std::unordered_set<std::string_view>& known) {
  // partial holds every expansion of the groups read so far, and pending holds the literal text
  // since the last group. For example, "r[1-2]-n[1-2]" first grows to r1 and r2, then to r1-n1,
  // r1-n2, r2-n1 and r2-n2.
  std::vector<std::string> partial{""};
  std::string pending;
  for (size_t i = 0; i < piece.size();) {
    char c = piece[i];
    if (c != '[' && c != '{') {
      pending += c;
      ++i;
      continue;
    }
    // The first matching closer ends the group, so groups do not nest.
    size_t close = piece.find(c == '[' ? ']' : '}', i + 1);
    if (close == std::string_view::npos) return {};
    std::vector<std::string> items = expandGroup(piece.substr(i + 1, close - i - 1), c);
    std::vector<std::string> next;
    next.reserve(partial.size() * items.size());
    for (const std::string& p : partial) {
      for (const std::string& item : items) next.push_back(p + pending + item);
    }
    partial = std::move(next);
    pending.clear();
    i = close + 1;
  }
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (std::string& p : partial) {
    p += pending;
    // Names not in known are dropped, and a repeated name is kept only at its first position.
    if (known.contains(p) && seen.insert(p).second) names.push_back(p);
  }
  return names;
}

}  // namespace hivrel::hostlist
