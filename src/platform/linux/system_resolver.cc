// Forward and reverse look-ups through the C library, so the name service switch (/etc/hosts,
// then DNS) decides. The calls block and cannot be cancelled, so they run on a LookupPool and a
// caller stops waiting at its time limit.
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/address_text.h"
#include "platform/lookup_pool.h"
#include "platform/resolver.h"

namespace hivrel {
namespace {

using Names = std::vector<std::string>;

Result<Names> resolveNow(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Error("lookup " + host + ": " +
                 (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  Names out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string text = SockaddrIPText(ai->ai_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeaddrinfo(res);
  if (out.empty()) return Error("lookup " + host + ": no addresses");
  return out;
}

// gethostbyaddr_r rather than getnameinfo: it also gives the aliases of an /etc/hosts line.
Result<Names> reverseNow(const std::string& ip, sockaddr_storage addr) {
  const void* bytes;
  socklen_t len;
  int family = addr.ss_family;
  if (family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr;
    len = sizeof(in_addr);
  } else {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    len = sizeof(in6_addr);
  }
  std::vector<char> buf(1024);
  hostent he{};
  hostent* found = nullptr;
  int herr = 0;
  int rc;
  while ((rc = gethostbyaddr_r(bytes, len, family, &he, buf.data(), buf.size(), &found, &herr)) ==
             ERANGE &&
         buf.size() < 1 << 20) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return Error("lookup " + ip + ": " + hstrerror(herr));
  Names names;
  if (he.h_name != nullptr) names.emplace_back(he.h_name);
  for (char** alias = he.h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    names.emplace_back(*alias);
  }
  return names;
}

}  // namespace

SystemResolver::SystemResolver() : pool_(std::make_unique<LookupPool>(kMaxThreads, kMaxQueued)) {}

SystemResolver::~SystemResolver() = default;

Result<Names> SystemResolver::Resolve(const std::string& host, std::chrono::milliseconds limit) {
  sockaddr_storage addr;
  socklen_t len;
  // An address text needs no worker.
  if (ParseSockaddr(host, 0, &addr, &len)) {
    return Names{SockaddrIPText(reinterpret_cast<const sockaddr*>(&addr))};
  }
  if (host.empty()) return Error("lookup : no such host");
  return pool_->Run([host] { return resolveNow(host); }, limit);
}

Result<Names> SystemResolver::ReverseLookup(const std::string& ip,
                                            std::chrono::milliseconds limit) {
  sockaddr_storage addr;
  socklen_t len;
  if (!ParseSockaddr(ip, 0, &addr, &len)) return Error("lookup " + ip + ": not an IP address");
  return pool_->Run([ip, addr] { return reverseNow(ip, addr); }, limit);
}

}  // namespace hivrel
