// Host range folding: many host names as one short display text with numeric ranges in square
// brackets and literal alternatives in braces (web[01-03,05],db[1-2],lb), and that text cut into
// display segments, each with the input names it stands for. Pure computation: no state, no
// I/O, no locking; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace hivrel::hostlist {

// One top-level piece of the folded text. `Expand` lists the input names the piece stands for,
// each once, in expansion order; it is empty for a piece that is a single name.
struct Segment {
  std::string Display;
  std::vector<std::string> Expand;
  bool operator==(const Segment&) const = default;
};

// The folded text of `names` in any order; "" for none. A name holding one of the notation
// characters ",[]{}" is never folded: it comes last, as it is.
std::string Compress(const std::vector<std::string>& names);
// The pieces of Compress(names) in display order; empty for no names.
std::vector<Segment> CompressSegments(const std::vector<std::string>& names);

}  // namespace hivrel::hostlist
