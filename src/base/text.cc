/*
 * UTF-8 text helpers built on one decoder: DecodeRune reads one rune and its width, and trimming,
 * splitting, repair and quoting walk a string by those widths, so an undecodable byte advances
 * exactly one byte. AppendRune is the encoder used to emit replacement runes. The parse and format
 * helpers turn numbers and times to and from text.
 */
#include "base/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hivrel {
namespace {

// Runes outside the printable categories (letters, marks, numbers, punctuation, symbols) that
// text is likely to carry: format characters, separators other than ASCII space, private use.
bool isUnprintable(char32_t r) {
  // C0 controls, DEL and C1 controls are unprintable; everything else below U+00A0 is printable.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x061C || r == 0x06DD ||
      r == 0x070F || r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFEFF)
    return true;
  if (r >= 0x0600 && r <= 0x0605) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202E) return true;
  if (r >= 0x2060 && r <= 0x206F) return true;
  // Surrogates never come out of DecodeRune, which refuses them, but a rune passed in directly is
  // still caught.
  if (r >= 0xD800 && r <= 0xDFFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xxFFFE, U+xxFFFF
  if (r >= 0xF0000) return true;            // planes 15 and 16 are private use
  return false;
}

// Writes the low digits*4 bits, high nibble first: v 0x1F with 2 digits gives "1f".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

// s must be non-empty. Lead bytes C0, C1 and F5 upward and results below each length's minimum are
// refused, so overlong forms fail; "é" as C3 A9 gives (3 << 6) | 0x29 = 0xE9 with width 2.
DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test makes a sequence cut off at the end of s fail with width 1.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {char32_t((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

// Nothing here refuses surrogates or values above U+10FFFF; the byte count follows only the rune's
// size.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The listed runes plus U+2000 to U+200A match the Unicode White_Space property.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last rune.
    size_t start = s.size() - 1;
    // At most three continuation bytes are stepped over, the most a valid rune carries.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // If the decoded rune does not end exactly at the end, the tail is invalid and trimming stops;
    // a tail of C2 A0 decodes from start with width 2 and is removed.
    if (start + d.width != s.size() || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Each undecodable byte becomes one encoded kRuneError; everything else is copied as its
    // original bytes.
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start holds npos between fields and the field's first byte inside one; "  a  b" gives "a" and
  // "b", and all-space input gives no fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = IsSpaceRune(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string QuoteCut(std::string_view s, size_t limit) {
  // The cut is by bytes and may split a rune, whose pieces Quote then shows as \x escapes; 10
  // bytes with limit 4 end in "... (6 more bytes)".
  if (s.size() <= limit) return Quote(s);
  return Quote(s.substr(0, limit)) + "... (" + std::to_string(s.size() - limit) + " more bytes)";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // Undecodable bytes print as \x and two hex digits of the byte, so the quoted text stays valid
    // UTF-8.
    if (r == kRuneError && d.width == 1) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (!isUnprintable(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            appendHex(out, r, 4);
          } else {
            out.append("\\U");
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  // The sign is taken by hand because from_chars into an unsigned rejects it, so a second sign, as
  // in "--5", fails there.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // A magnitude of exactly 2^63 is allowed so "-9223372036854775808" wraps through 0 - magnitude
    // to INT64_MIN.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseReal(std::string_view s) {
  // strtod would skip leading white space, so such input is refused here; trailing text is refused
  // by the end test below.
  if (s.empty() || IsSpaceRune(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string text(s);  // strtod needs a terminated string
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // overflow, not an infinity text
  return v;
}

std::string Hex8(uint32_t n) {
  char text[9];
  // Always eight lowercase digits: 255 gives "000000ff".
  std::snprintf(text, sizeof text, "%08x", n);
  return text;
}

std::string LocalTimeText(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  char text[64];
  // Falls back to the decimal seconds when the time cannot be converted or formatted.
  if (localtime_r(&t, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(unix_seconds);
  }
  return text;
}

}  // namespace hivrel
