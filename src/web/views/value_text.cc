// Values as the lists show them: long values are shortened to 160 bytes on a character
// boundary, an "RTT" value by dropping peers rather than cutting one in half.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "latency/rtt_code.h"
#include "web/views/views.h"

namespace hivrel {

namespace {

constexpr size_t kMaxShownValue = 160;
constexpr size_t kCutAt = kMaxShownValue - 3;  // room for the ellipsis
constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kShownPeers = 6;

// The bytes before `at`, moved back off any continuation byte so no character is split.
std::string cutAtRune(std::string_view value, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) --at;
  std::string out(value.substr(0, at));
  out += kEllipsis;
  return out;
}

// The head and as many leading peers as fit, with the count of the rest; empty when not even
// the head fits.
std::string shortRTT(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || blank == 0) return "";
  std::string_view head = value.substr(0, blank + 1);
  std::vector<std::string_view> fields = Fields(value.substr(blank + 1));
  size_t n = fields.size();
  for (size_t k = std::min(n, kShownPeers) + 1; k-- > 0;) {
    std::string candidate(head);
    for (size_t i = 0; i < k; ++i) {
      if (i > 0) candidate += ' ';
      candidate += fields[i];
    }
    candidate += " \u2026+";
    candidate += std::to_string(n - k);
    candidate += " more";
    if (candidate.size() <= kMaxShownValue) return candidate;
  }
  return "";
}

}  // namespace

std::string summarizeValue(std::string_view test, std::string_view value) {
  bool rtt = test == "RTT";
  std::string shown = rtt ? rttValueToMs(value) : std::string(value);
  if (shown.size() <= kMaxShownValue) return shown;
  if (rtt) {
    std::string peers = shortRTT(shown);
    if (!peers.empty()) return peers;
  }
  return cutAtRune(shown, kCutAt);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string valueHTML(std::string_view host, std::string_view test, std::string_view reporter,
                      std::string_view value) {
  std::string shown = summarizeValue(test, value);
  if (test == "RTT" || shown == value) return htmlEscape(shown);
  std::string_view visible = shown;
  if (visible.ends_with(kEllipsis)) visible.remove_suffix(kEllipsis.size());
  std::string out = htmlEscape(visible);
  out += "<span class=\"more\" data-h=\"";
  out += htmlEscape(host);
  out += "\" data-t=\"";
  out += htmlEscape(test);
  if (!reporter.empty() && reporter != host) {
    out += "\" data-r=\"";
    out += htmlEscape(reporter);
  }
  out += "\" data-v=\"";
  out += htmlEscape(shown);
  out += "\" title=\"Show full value\">\u2026</span>";
  return out;
}

}  // namespace hivrel
