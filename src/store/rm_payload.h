// The removal record carried in "rm/" + host entries, as compact JSON with its members in a
// fixed order: {"host":..,"by":..,"at":..,"comment":..} plus "deleted":true for a cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

struct RmPayload {
  std::string Host;
  std::string By;  // the removing node, or "auto" for an automatic cancellation
  int64_t At = 0;
  std::string Comment;
  bool Deleted = false;

  bool operator==(const RmPayload&) const = default;
};

std::string EncodeRmPayload(const RmPayload& p);
// Unknown members are ignored; empty when the text is not such an object.
std::optional<RmPayload> DecodeRmPayload(std::string_view json);

}  // namespace hivrel
