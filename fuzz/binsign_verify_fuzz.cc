// Executable blobs from the store: the first eight input bytes pick the version, the rest is
// the blob content. Verify accepts exactly a content whose last 32 bytes sign the rest for that
// version and returns that rest; the same bytes signed for the version pass, and fail for any
// other version.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "upkeep/binsign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  static const std::string key(64, '7');
  if (size < sizeof(int64_t)) return 0;
  int64_t version;
  std::memcpy(&version, data, sizeof version);
  const std::string_view content(reinterpret_cast<const char*>(data) + sizeof version,
                                 size - sizeof version);

  std::optional<std::string_view> rest = binsign::Verify(key, version, content);
  if (content.size() < binsign::kSignatureSize) {
    FUZZ_CHECK(!rest);
  } else {
    const std::string_view body = content.substr(0, content.size() - binsign::kSignatureSize);
    const bool signs = content.substr(body.size()) == binsign::mac(key, version, body);
    FUZZ_CHECK(rest.has_value() == signs);
    if (rest) FUZZ_CHECK(rest->data() == content.data() && *rest == body);
  }

  const std::string signed_blob = std::string(content) + binsign::mac(key, version, content);
  std::optional<std::string_view> back = binsign::Verify(key, version, signed_blob);
  FUZZ_CHECK(back && *back == content);
  const int64_t other = version == INT64_MAX ? version - 1 : version + 1;
  FUZZ_CHECK(!binsign::Verify(key, other, signed_blob));
  return 0;
}
