// The page's content-security policy: scripts only from this server or as one of the page's
// own inline blocks, named by their digests, so markup injected into the page cannot run.
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "web/http/web_service.h"
#include "web/views/page.h"

namespace hivrel {
namespace {

// Standard base64 with padding.
std::string base64(const Sha256Digest& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string buildPolicy() {
  std::string policy = "default-src 'self'; script-src 'self'";
  PageTexts page = embeddedPage();
  for (std::string_view text : {page.html, page.script}) {
    for (const std::string& digest : hashBlocks(text, "script")) {
      policy += " 'sha256-" + digest + "'";
    }
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

}  // namespace

std::vector<std::string> hashBlocks(std::string_view text, std::string_view tag) {
  std::string open = "<", close = "</";
  open.append(tag);
  close.append(tag).append(">");
  std::vector<std::string> digests;
  size_t pos = 0;
  for (;;) {
    size_t start = text.find(open, pos);
    if (start == std::string_view::npos) break;
    size_t end_of_tag = text.find('>', start);
    if (end_of_tag == std::string_view::npos) break;
    if (text.substr(start, end_of_tag - start).find("src=") != std::string_view::npos) {
      pos = end_of_tag + 1;  // a block loaded from elsewhere is not inline
      continue;
    }
    size_t end = text.find(close, end_of_tag + 1);
    if (end == std::string_view::npos) break;
    digests.push_back(base64(Sha256(text.substr(end_of_tag + 1, end - end_of_tag - 1))));
    pos = end + close.size();
  }
  return digests;
}

const std::string& cspHeader() {
  static const std::string policy = buildPolicy();
  return policy;
}

}  // namespace hivrel
