// Key files: any content is read through the real file reader from an anonymous in-memory
// file, so nothing is ever left on disk. A key is accepted exactly when the whole content,
// white space around it aside, is 64 lowercase hexadecimal characters, and a refusal never
// shows the content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/key_file.h"
#include "fuzz_check.h"

namespace hivrel {
namespace {

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  static int fd = memfd_create("hivrel-key-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::string_view content(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(size));

  Result<std::string> key = ReadKeyFile(path, "network key");
  std::string_view want = TrimSpace(content);
  bool valid = want.size() == kKeyTextLength && isLowerHex(want);
  FUZZ_CHECK(ValidKeyText(want) == valid);
  FUZZ_CHECK(key.has_value() == valid);
  if (key) {
    FUZZ_CHECK(*key == want);
  } else if (want.size() >= 16 && isLowerHex(want)) {
    // Near-keys are the texts most likely to be real keys with a typo: never echo them.
    FUZZ_CHECK(key.error().message().find(want) == std::string::npos);
  }
  return 0;
}
