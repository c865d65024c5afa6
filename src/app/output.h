// Whole writes to standard output and standard error for the commands and tools.
#pragma once

#include <string_view>

#include "base/result.h"

namespace hivrel {

// Writes all of `bytes` to `fd`, retrying short writes.
Result<void> WriteAll(int fd, std::string_view bytes);

}  // namespace hivrel
