// The acknowledgement record carried in "ack/" + host + "/" + test entries, as compact JSON
// with its members in a fixed order; "deleted":true marks a withdrawal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

struct AckLine {
  std::string Host;
  std::string Test;
  std::string By;
  int64_t At = 0;
  std::string Comment;
  bool Deleted = false;

  bool operator==(const AckLine&) const = default;
};

std::string EncodeAckLine(const AckLine& a);
// Unknown members are ignored; empty when the text is not such an object.
std::optional<AckLine> DecodeAckLine(std::string_view json);

}  // namespace hivrel
