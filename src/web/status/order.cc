/*
 * Implements the dashboard orderings on raw bytes: only ASCII A-Z is folded, and digit runs are
 * compared as text once their leading zeros are stripped, so numbers of any length compare by
 * value without converting them.
 */
#include "web/status/order.h"

#include <algorithm>

namespace hivrel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

unsigned char foldByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// The digit run starting at `i`, without its leading zeros (at least one digit kept); `i` moves
// past the whole run.
std::string_view digitRun(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  while (start + 1 < i && s[start] == '0') ++start;
  return s.substr(start, i - start);
}

}  // namespace

bool naturalCompare(std::string_view a, std::string_view b, bool fold) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = isDigit(a[i]), db = isDigit(b[j]);
    if (da && db) {
      std::string_view ra = digitRun(a, i), rb = digitRun(b, j);
      // Runs without leading zeros compare by length first, then bytewise: "9" against "10" ends
      // on length, so node9 precedes node10.
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (int c = ra.compare(rb); c != 0) return c < 0;
      continue;
    }
    // Exactly one side is a digit here; that side comes first, so "a1" precedes "aa".
    if (da != db) return da;
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (fold) {
      ca = foldByte(a[i]);
      cb = foldByte(b[j]);
    }
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // After a tie, the side with fewer bytes left is less; "a007" against "a7" leaves nothing on
  // either side, so neither is less.
  return a.size() - i < b.size() - j;
}

bool naturalLessFold(std::string_view a, std::string_view b) {
  // naturalCompare ties "Node2" with "node2" and "a007" with "a7"; plain byte order settles those,
  // so sorting gets a strict total order.
  if (a == b) return false;
  if (naturalCompare(a, b, true)) return true;
  if (naturalCompare(b, a, true)) return false;
  return a < b;
}

bool testLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = foldByte(a[i]), cb = foldByte(b[i]);
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace hivrel
