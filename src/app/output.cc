/*
 * Loops on write until every byte is out: interrupted calls are retried, a short write moves past
 * the bytes written, and any other failure becomes an error.
 */
#include "app/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hivrel {

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace hivrel
