// This machine's short host name and the rule for names that may serve as a node identity.
#pragma once

#include <string>
#include <string_view>

namespace hivrel {

// The OS host name cut at its first "."; "unknown" (with a console line) when it cannot be read.
std::string Hostname();
std::string ShortHostname(std::string_view name);

// False for the empty name, "unknown", an IP address (zoned IPv6 too); otherwise true exactly
// when the name holds an ASCII letter.
bool UsableIdentity(std::string_view name);

}  // namespace hivrel
