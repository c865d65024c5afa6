// The orderings every dashboard view sorts by: natural order (digit runs compare by value, so
// host2 comes before host10), its case-folding form, and the test order.
#pragma once

#include <string_view>

namespace hivrel {

// Whether a comes strictly before b; digit runs compare by numeric value of any length
// (leading zeros ignored), other bytes by value, A-Z folded to a-z when `fold`.
bool naturalCompare(std::string_view a, std::string_view b, bool fold);
// naturalCompare folding case, falling back to byte order for texts it finds equal.
bool naturalLessFold(std::string_view a, std::string_view b);
// Case-folded byte order of the common prefix, then the shorter text; equal lengths fall back
// to plain byte order (CPU before cpu).
bool testLess(std::string_view a, std::string_view b);

}  // namespace hivrel
