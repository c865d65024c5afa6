// The two rules that keep pages on other sites away from the dashboard: a browser tells where
// a request comes from (Sec-Fetch-Site, Origin, Referer), and a page whose DNS name was
// pointed at this machine still sends its own name as Host.
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_text.h"
#include "base/text.h"
#include "web/http/web_service.h"

namespace hivrel {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "" or ":" followed by digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host of an authority with its %-escapes decoded; empty when a byte may not stand there
// unescaped or an escape is broken. Only bytes above 0x7F may be written escaped.
std::optional<std::string> decodeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size()) return std::nullopt;
      int hi = hexValue(host[i + 1]);
      int lo = hexValue(host[i + 2]);
      if (hi < 0 || lo < 0 || (hi < 8 && host.substr(i, 3) != "%25")) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (c < 0x80 && !isAlnum(c) &&
        std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// The host part (host and port as written) of a URL, read as a lenient URL parser reads it:
// empty text when the URL has no authority; nothing when the text does not parse.
std::optional<std::string> urlHost(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  url = url.substr(0, url.find('#'));
  std::string_view rest = url;
  bool has_scheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = url[i];
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a scheme cannot be empty
      has_scheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || (!has_scheme && rest.starts_with("///"))) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(authority.substr(close + 1))) {
      return std::nullopt;
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(authority.substr(colon))) return std::nullopt;
  }
  return decodeHost(authority);
}

// A Host header's host without its port, as the standard split of "host:port" gives it;
// nothing when the text does not split.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.find('[', j) != std::string_view::npos ||
      hostport.find(']', k) != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

bool sameOrigin(const httplib::Request& req) {
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty()) return site == "same-origin";
  std::string host = ToLowerAscii(req.get_header_value("Host"));
  for (const char* name : {"Origin", "Referer"}) {
    std::string value = req.get_header_value(name);
    if (value.empty()) continue;
    std::optional<std::string> from = urlHost(value);
    if (!from || ToLowerAscii(*from) != host) return false;
  }
  return true;
}

bool validOpHost(std::string_view header) {
  std::string_view host = splitHost(header).value_or(header);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  std::string name = ToLowerAscii(host);
  if (name == "localhost") return true;
  // The address parser reads up to a NUL byte; a name with one is no address.
  if (name.find('\0') != std::string::npos) return false;
  return isIPLiteral(name) && isLoopbackIP(name);
}

}  // namespace hivrel
