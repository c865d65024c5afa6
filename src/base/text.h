// Byte-text helpers shared by every layer: Unicode-aware trimming, UTF-8 decoding, the
// double-quoted escape form used in messages, and the strict number parsers of the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hivrel {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s`; an invalid or truncated sequence gives kRuneError and
// a width of 1. REQUIRES: !s.empty().
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t rune);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the Z-category spaces.
bool IsSpaceRune(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The runs of `s` between Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// `s` in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes
// and invalid UTF-8, \uHHHH / \UHHHHHHHH for unprintable runes; printable runes as they are.
std::string Quote(std::string_view s);

// How much of an outside text a log line quotes.
inline constexpr size_t kLogQuoteLimit = 256;
// Quote of the first `limit` bytes of `s`, followed by "... (N more bytes)" when `s` is longer:
// the safe way for a log line to show bytes that came from outside.
std::string QuoteCut(std::string_view s, size_t limit = kLogQuoteLimit);

// A decimal integer with an optional sign and nothing else; empty on overflow.
std::optional<int64_t> ParseInt64(std::string_view s);
// `n` as eight lowercase hexadecimal digits with leading zeros, as dictionary IDs are written.
std::string Hex8(uint32_t n);

// `unix_seconds` as "YYYY-MM-DD hh:mm:ss" in the host's time zone; the decimal seconds when
// the time cannot be converted.
std::string LocalTimeText(int64_t unix_seconds);
// A real number (decimal, exponent, hexadecimal, "inf", "infinity", "nan", any case); empty
// when `s` is not wholly a number or overflows the range of a double.
std::optional<double> ParseReal(std::string_view s);

}  // namespace hivrel
