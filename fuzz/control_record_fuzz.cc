// The JSON records that travel in control entries (acknowledgements and removals) come from
// other nodes: whatever parses is written again and reads back the same, and nothing crashes.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "store/rm_payload.h"
#include "web/status/ack_line.h"

namespace {

bool validUTF8(const std::string& s) { return hivrel::ToValidUTF8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<AckLine> a = DecodeAckLine(text)) {
    std::optional<AckLine> again = DecodeAckLine(EncodeAckLine(*a));
    FUZZ_CHECK(again.has_value());
    if (validUTF8(a->Host) && validUTF8(a->Test) && validUTF8(a->By) && validUTF8(a->Comment)) {
      FUZZ_CHECK(*again == *a);
    }
  }
  if (std::optional<RmPayload> r = DecodeRmPayload(text)) {
    std::optional<RmPayload> again = DecodeRmPayload(EncodeRmPayload(*r));
    FUZZ_CHECK(again.has_value());
    if (validUTF8(r->Host) && validUTF8(r->By) && validUTF8(r->Comment)) FUZZ_CHECK(*again == *r);
  }
  return 0;
}
