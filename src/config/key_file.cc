#include "config/key_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace hivrel {
namespace {

// A real key file is 64 characters and some white space; refuse to read anything large.
constexpr std::streamsize kMaxKeyFileBytes = 4096;

}  // namespace

bool ValidKeyText(std::string_view text) {
  if (text.size() != kKeyTextLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> ReadKeyFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error("cannot read " + std::string(what) + " file " + path + ": " +
                 std::strerror(errno));
  }
  std::string content(kMaxKeyFileBytes + 1, '\0');
  in.read(content.data(), kMaxKeyFileBytes + 1);
  if (in.bad()) return Error("cannot read " + std::string(what) + " file " + path);
  content.resize(static_cast<size_t>(in.gcount()));
  std::string_view key = TrimSpace(content);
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
