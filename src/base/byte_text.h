// Byte counts as short texts for report values: 1024 steps from "B" up to "EB".
#pragma once

#include <string>

namespace hivrel {

// "0B" below 1; otherwise the value in the largest unit it reaches, whole as "%.0f<unit>",
// else with one decimal: 1536 gives "1.5KB", 1048575 gives "1024.0KB".
std::string FormatBytes(double bytes);

}  // namespace hivrel
