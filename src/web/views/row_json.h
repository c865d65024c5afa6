// The JSON form of the views' rows, shared by the list views and the streamed host view.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "web/reply/reply.h"
#include "web/views/views.h"

namespace hivrel {

// One row object: "host", "test", "value", "status", then "rep", "ack" and "rtt" when not
// empty. False when a member could not be encoded.
bool writeRowObject(JsonWriter& w, std::string_view host, std::string_view test,
                    std::string_view value, uint8_t status, std::string_view reporter,
                    std::string_view ack, const std::vector<HostRTTPair>& rtt = {});

}  // namespace hivrel
