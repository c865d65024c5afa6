// The steps of host range folding, visible to the module's own files and tests. Digits are the
// ASCII characters 0 to 9 and all positions are byte positions. A digit run too long for 19
// decimal digits has the value kTooLarge: it sorts after every other number, never joins a
// range and is never a range bound, so it is always written out as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hivrel::hostlist {

inline constexpr uint64_t kTooLarge = UINT64_MAX;
// Characters of the folded notation; a name holding one is never folded.
inline constexpr std::string_view kNotation = ",[]{}";

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The value of a run of digits (leading zeros allowed); kTooLarge beyond 19 significant digits.
uint64_t digitValue(std::string_view digits);
// Whether `next` continues a range that ends at `prev`.
inline bool isNext(uint64_t prev, uint64_t next) { return prev != kTooLarge && next == prev + 1; }

// The value of the digits at the very end of `s`; 0 when `s` does not end in a digit.
uint64_t lastNum(std::string_view s);
// By lastNum, then by bytes.
bool numSuffixLess(std::string_view a, std::string_view b);
// Sorts by numSuffixLess, reading each name's number once.
void sortByNumSuffix(std::vector<std::string_view>& names);

// (head, tail): web01.example.com gives (web01, .example.com), web01 gives (web01, ""),
// host.lan gives (host, .lan), web01x gives (web, 01x).
std::pair<std::string_view, std::string_view> splitSuffix(std::string_view s);
// The folded pieces of heads that share one tail: names without a trailing number as they
// are, then one piece per prefix in byte order (web5, web[01-03,05]).
std::vector<std::string> compressInner(std::vector<std::string_view> names);

struct BracketParts {
  std::string_view before, content, after;
};
// Split at the first "[" and the last "]"; nothing unless that "]" lies after the "[".
std::optional<BracketParts> splitBracket(std::string_view s);

struct FieldParts {
  std::string_view base, sepBefore, field, sepAfter;
};
// `field` is the last digit run, `sepBefore` the non-digits before it back to the previous
// digit; rack12-n gives ("", rack, 12, -n), r1n2x gives (r1, n, 2, x). Nothing without a digit.
std::optional<FieldParts> splitField(std::string_view s);
// Digit texts in numeric order as a bracket list; consecutive values of one width as ranges.
std::string compressFields(std::vector<std::string_view> fields);
// Items sharing bracket `content` and `suffix`, folded once more on the digit field before the
// bracket; nothing when an item has no such field.
std::optional<std::vector<std::string>> factorPrefixes(const std::vector<std::string_view>& items,
                                                       std::string_view content,
                                                       std::string_view suffix);
// Repeats prefix factoring over pieces that share their bracket content until nothing shrinks.
std::vector<std::string> factorBrackets(std::vector<std::string> pieces);
// Appends `candidate` when it is shorter than `plainLength`, else each item followed by `tail`.
void appendShorter(std::vector<std::string>& list, std::string candidate,
                   const std::vector<std::string>& items, size_t plainLength,
                   std::string_view tail);

// Splits at every "," outside square brackets and braces.
std::vector<std::string_view> splitCompressed(std::string_view s);
// The names a folded piece stands for that are in `known`, each once, in expansion order;
// empty when a group is not closed.
std::vector<std::string> expandBracket(std::string_view piece,
                                       const std::unordered_set<std::string_view>& known);
// The items of one group: literal alternatives for "{", numbers and ranges for "[".
std::vector<std::string> expandGroup(std::string_view content, char opener);
// `value` in decimal, zero-padded to the width of `start` when `start` is padded ("08").
std::string formatNum(uint64_t value, std::string_view start);

}  // namespace hivrel::hostlist
