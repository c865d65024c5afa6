#include "config/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/files.h"

namespace hivrel {
namespace {

// A real key file is 64 characters and some white space; refuse to read anything large.
constexpr size_t kMaxKeyFileBytes = 4096;

std::string cannotRead(std::string_view what, const std::string& path, std::string_view why) {
  return "cannot read " + std::string(what) + " file " + path + ": " + std::string(why);
}

}  // namespace

bool ValidKeyText(std::string_view text) {
  if (text.size() != kKeyTextLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> ReadKeyFile(const std::string& path, std::string_view what) {
  // O_NONBLOCK: opening a FIFO with no writer must not hold up start-up; the file type is
  // checked on the open descriptor, so a swap between check and read changes nothing.
  Result<UniqueFd> fd = OpenForReading(path, O_NONBLOCK);
  if (!fd) return Error(cannotRead(what, path, fd.error().message()));
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return Error(cannotRead(what, path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) {
    return Error(std::string(what) + " file " + path + " is not a regular file");
  }
  // More than the limit is never a key, even when the part read would trim to one.
  Result<std::string> content = ReadAtMost(fd->get(), kMaxKeyFileBytes);
  if (!content && content.error().kind() != ErrorKind::kInvalidInput) {
    return Error(cannotRead(what, path, content.error().message()));
  }
  std::string_view key = content ? TrimSpace(*content) : std::string_view();
  if (!ValidKeyText(key)) {
    return Error(std::string(what) + " file " + path +
                 " does not hold a 64-character lowercase hexadecimal key");
  }
  return std::string(key);
}

Result<KeyMaterial> LoadKeyMaterial(const std::string& network_key_file,
                                    const std::string& bin_key_file) {
  KeyMaterial keys;
  if (!network_key_file.empty()) {
    Result<std::string> key = ReadKeyFile(network_key_file, "network key");
    if (!key) return key.error();
    keys.network_key = std::move(*key);
  }
  if (!bin_key_file.empty()) {
    Result<std::string> key = ReadKeyFile(bin_key_file, "binary key");
    if (!key) return key.error();
    keys.bin_key = std::move(*key);
  }
  return keys;
}

}  // namespace hivrel
