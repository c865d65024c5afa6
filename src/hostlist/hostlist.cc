// Folding per tail: numbers into ranges, ranges that share their bracket into products, and the
// names left without a range into one brace list where that is shorter.
#include "hostlist/hostlist.h"

#include <map>

#include "hostlist/hostlist_internal.h"

namespace hivrel::hostlist {
namespace {

// pieces holds the folded texts in display order; literal keeps the sorted order the names had.
struct folded {
  std::vector<std::string> pieces;
  // Names the notation could not read back; they stay as they are, after the pieces.
  std::vector<std::string_view> literal;
};

// Needs at least one item because of front(); appendPlain calls it only with two or more.
std::string_view commonPrefix(const std::vector<std::string>& items) {
  std::string_view p = items.front();
  for (const std::string& s : items) {
    size_t n = 0;
    while (n < p.size() && n < s.size() && p[n] == s[n]) ++n;
    p = p.substr(0, n);
  }
  return p;
}

void appendPlain(std::vector<std::string>& out, const std::vector<std::string>& plain,
                 std::string_view tail) {
  if (plain.size() == 1) {
    out.push_back(plain[0] + std::string(tail));
    return;
  }
  // plain_length is the length of every name with its tail, joined with commas. For db and dns
  // with tail .lan that is 14, against 11 for d{b,ns}.lan, so the brace form wins.
  size_t plain_length = plain.size() - 1;
  for (const std::string& p : plain) plain_length += p.size() + tail.size();
  std::string_view common = commonPrefix(plain);
  bool some_is_common = false;
  for (const std::string& p : plain) some_is_common |= p == common;
  // When the common prefix is itself one of the names, nothing is factored out, so no alternative
  // inside the braces is empty.
  if (some_is_common) common = {};
  std::string candidate(common);
  candidate += '{';
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0) candidate += ',';
    candidate.append(plain[i], common.size());
  }
  candidate += '}';
  candidate += tail;
  appendShorter(out, std::move(candidate), plain, plain_length, tail);
}

folded fold(const std::vector<std::string>& names) {
  // Sorting by trailing number keeps the literals in that order and hands each tail's heads over
  // already sorted.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  sortByNumSuffix(sorted);
  folded f;
  std::map<std::string_view, std::vector<std::string_view>> heads_by_tail;
  for (std::string_view name : sorted) {
    // Names holding any of ",[]{}" skip folding.
    if (name.find_first_of(kNotation) != std::string_view::npos) {
      f.literal.push_back(name);
      continue;
    }
    auto [head, tail] = splitSuffix(name);
    heads_by_tail[tail].push_back(head);
  }
  // Tails come from the map in byte order; within each tail, bracketed pieces come before the
  // brace or plain names.
  for (const auto& [tail, heads] : heads_by_tail) {
    std::vector<std::string> bracketed, plain;
    for (std::string& piece : compressInner(heads)) {
      (piece.find('[') != std::string::npos ? bracketed : plain).push_back(std::move(piece));
    }
    for (std::string& piece : factorBrackets(std::move(bracketed))) {
      f.pieces.push_back(std::move(piece.append(tail)));
    }
    if (!plain.empty()) appendPlain(f.pieces, plain, tail);
  }
  return f;
}

// The reserve counts one comma per piece, which is one more than the text needs.
std::string join(const std::vector<std::string>& pieces) {
  size_t size = pieces.size();
  for (const std::string& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
  }
  return out;
}

}  // namespace

void appendShorter(std::vector<std::string>& list, std::string candidate,
                   const std::vector<std::string>& items, size_t plainLength,
                   std::string_view tail) {
  // Only a strictly shorter candidate is used; at equal length the names are listed one by one.
  if (candidate.size() < plainLength) {
    list.push_back(std::move(candidate));
    return;
  }
  for (const std::string& item : items) list.push_back(item + std::string(tail));
}

std::string Compress(const std::vector<std::string>& names) {
  folded f = fold(names);
  // Literal names come after all folded pieces.
  for (std::string_view name : f.literal) f.pieces.emplace_back(name);
  return join(f.pieces);
}

std::vector<Segment> CompressSegments(const std::vector<std::string>& names) {
  folded f = fold(names);
  std::vector<Segment> segments;
  if (!f.pieces.empty()) {
    std::unordered_set<std::string_view> known(names.begin(), names.end());
    std::string s = join(f.pieces);
    // Re-splitting the joined text at top-level commas yields the same pieces, because any comma
    // inside a piece lies within brackets or braces.
    for (std::string_view piece : splitCompressed(s)) {
      Segment seg{std::string(piece), {}};
      size_t open = piece.find_first_of("[{");
      // Only a piece with a closed group gets an expansion, limited to the input names; a single
      // name keeps Expand empty.
      if (open != std::string_view::npos) {
        size_t close = piece.rfind(piece[open] == '[' ? ']' : '}');
        if (close != std::string_view::npos && close > open) {
          seg.Expand = expandBracket(piece, known);
        }
      }
      segments.push_back(std::move(seg));
    }
  }
  // Each literal becomes its own segment, with nothing to expand.
  for (std::string_view name : f.literal) segments.push_back({std::string(name), {}});
  return segments;
}

}  // namespace hivrel::hostlist
