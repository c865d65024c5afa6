// Key files: HIVREL_NETWORK_KEY_FILE and HIVREL_BIN_KEY_FILE each name a file that holds one
// 64-character lowercase hexadecimal key (surrounding white space ignored). Errors name the
// file and never the key; the key text is never logged, shown or written anywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace hivrel {

inline constexpr size_t kKeyTextLength = 64;

// The key held by the file at `path`; `what` names the key in errors ("network key").
Result<std::string> ReadKeyFile(const std::string& path, std::string_view what);

// The keys this node was given; an empty text means the built-in key.
struct KeyMaterial {
  std::string network_key;
  std::string bin_key;
};

// Reads the key files named by HIVREL_NETWORK_KEY_FILE and HIVREL_BIN_KEY_FILE (empty paths
// are skipped).
Result<KeyMaterial> LoadKeyMaterial(const std::string& network_key_file,
                                    const std::string& bin_key_file);

// Whether `text` is exactly 64 lowercase hexadecimal characters.
bool ValidKeyText(std::string_view text);

}  // namespace hivrel
