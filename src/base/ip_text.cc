#include "base/ip_text.h"

#include <arpa/inet.h>

#include <string>

namespace hivrel {

bool isIPLiteral(std::string_view s) {
  std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace hivrel
