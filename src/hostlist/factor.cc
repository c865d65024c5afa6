// Bracket factoring: pieces that share their bracket content and differ in one number before
// it (rack1-node[01-02], rack2-node[01-02]) fold into one (rack[1-2]-node[01-02]).
#include <algorithm>
#include <map>
#include <tuple>

#include "hostlist/hostlist_internal.h"

namespace hivrel::hostlist {
namespace {

// Gives the length of the items joined with commas: the sum of their sizes plus one per gap, or 0
// when there are none.
size_t joinedLength(const auto& items) {
  size_t n = items.empty() ? 0 : items.size() - 1;
  for (const auto& s : items) n += s.size();
  return n;
}

// Items that share base and both separators, with the digit field of each and its index in the
// input.
struct TemplateGroup {
  std::string_view base, sepBefore, sepAfter;
  std::vector<std::string_view> fields;
  std::vector<size_t> items;
};

struct BracketGroup {
  std::string_view content, suffix;
  std::string key;  // content, a zero byte, suffix: the groups' order
  std::vector<std::string_view> items;
};

}  // namespace

// Spans from the first "[" to the last "]", so "a[1]b[2]" has the content "1]b[2".
std::optional<BracketParts> splitBracket(std::string_view s) {
  size_t open = s.find('[');
  size_t close = s.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return BracketParts{s.substr(0, open), s.substr(open + 1, close - open - 1), s.substr(close + 1)};
}

std::optional<FieldParts> splitField(std::string_view s) {
  size_t last = s.find_last_of("0123456789");
  if (last == std::string_view::npos) return std::nullopt;
  size_t field_start = last;
  while (field_start > 0 && isDigit(s[field_start - 1])) --field_start;
  size_t sep_start = field_start;
  while (sep_start > 0 && !isDigit(s[sep_start - 1])) --sep_start;
  return FieldParts{s.substr(0, sep_start), s.substr(sep_start, field_start - sep_start),
                    s.substr(field_start, last + 1 - field_start), s.substr(last + 1)};
}

// Entries sort by value, then by text. A run extends while the next entry has the same text width
// and the next value. So 02, 01, 03, 05 gives "01-03,05", while 9 and 10 stay "9,10" because their
// widths differ.
std::string compressFields(std::vector<std::string_view> fields) {
  std::vector<std::pair<uint64_t, std::string_view>> sorted;
  sorted.reserve(fields.size());
  for (std::string_view f : fields) sorted.emplace_back(digitValue(f), f);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1].second.size() == sorted[i].second.size() &&
           isNext(sorted[j].first, sorted[j + 1].first)) {
      ++j;
    }
    if (!out.empty()) out += ',';
    out += sorted[i].second;
    if (j > i) {
      out += '-';
      out += sorted[j].second;
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> factorPrefixes(const std::vector<std::string_view>& items,
                                                       std::string_view content,
                                                       std::string_view suffix) {
  std::vector<TemplateGroup> templates;
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> index;
  // template_of maps each item back to its template, so that items alone in a template can be
  // emitted in input order.
  std::vector<size_t> template_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<BracketParts> br = splitBracket(items[i]);
    // One item without a bracket, or without a digit field before its bracket, makes the whole
    // group unfactorable.
    if (!br) return std::nullopt;
    std::optional<FieldParts> f = splitField(br->before);
    if (!f) return std::nullopt;
    auto [it, added] = index.try_emplace({f->base, f->sepBefore, f->sepAfter}, templates.size());
    if (added) templates.push_back({f->base, f->sepBefore, f->sepAfter, {}, {}});
    templates[it->second].fields.push_back(f->field);
    templates[it->second].items.push_back(i);
    template_of[i] = it->second;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items alone in their template are kept unchanged and come before every folded piece.
    if (templates[template_of[i]].items.size() == 1) out.emplace_back(items[i]);
  }
  // The sort is stable, so templates equal on base and sepBefore keep their first-seen order.
  std::stable_sort(templates.begin(), templates.end(),
                   [](const TemplateGroup& a, const TemplateGroup& b) {
                     return std::tie(a.base, a.sepBefore) < std::tie(b.base, b.sepBefore);
                   });
  for (const TemplateGroup& t : templates) {
    if (t.items.size() < 2) continue;
    std::string folded;
    folded.append(t.base).append(t.sepBefore).append("[");
    folded.append(compressFields(t.fields)).append("]").append(t.sepAfter);
    // For example, rack1-node[01-02] and rack2-node[01-02] share the template ("", rack, -node)
    // and fold into rack[1-2]-node[01-02].
    folded.append("[").append(content).append("]").append(suffix);
    out.push_back(std::move(folded));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> factorBrackets(std::vector<std::string> pieces) {
  // Each pass groups pieces by bracket content and tail, ordered by key. A fold is taken only when
  // it makes the joined text strictly shorter. The loop ends on a pass that changes neither the
  // pieces nor their order; a pass with no fold reproduces its own output.
  while (true) {
    std::vector<BracketGroup> groups;
    std::map<std::pair<std::string_view, std::string_view>, size_t> index;
    for (const std::string& p : pieces) {
      std::optional<BracketParts> br = splitBracket(p);
      // A single piece without a bracket stops factoring, and the input comes back unchanged.
      if (!br) return pieces;
      auto [it, added] = index.try_emplace({br->content, br->after}, groups.size());
      if (added) {
        std::string key(br->content);
        key.push_back('\0');
        key.append(br->after);
        groups.push_back({br->content, br->after, std::move(key), {}});
      }
      groups[it->second].items.push_back(p);
    }
    std::sort(groups.begin(), groups.end(), [](const BracketGroup& a, const BracketGroup& b) {
      return std::tie(a.key, a.content, a.suffix) < std::tie(b.key, b.content, b.suffix);
    });
    std::vector<std::string> next;
    next.reserve(pieces.size());
    for (const BracketGroup& g : groups) {
      if (g.items.size() >= 2) {
        std::optional<std::vector<std::string>> f = factorPrefixes(g.items, g.content, g.suffix);
        if (f && joinedLength(*f) < joinedLength(g.items)) {
          for (std::string& s : *f) next.push_back(std::move(s));
          continue;
        }
      }
      // Groups of one, and groups whose fold is not shorter, pass through as they are.
      for (std::string_view item : g.items) next.emplace_back(item);
    }
    if (next == pieces) return pieces;
    pieces = std::move(next);
  }
}

}  // namespace hivrel::hostlist
