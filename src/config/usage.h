// The usage text printed for -h, -help and flag errors: about text, flag defaults in name
// order, the commands, the environment block wrapped at 70 columns, the debug block.
#pragma once

#include <string>
#include <string_view>

namespace hivrel {

std::string UsageText(std::string_view program);

// `lead` padded with spaces to `column` (at least one space), then `text` broken at spaces
// into lines of at most `width` columns, continuation lines indented by `indent` spaces.
std::string WrapEntry(std::string_view lead, size_t column, std::string_view text, size_t indent,
                      size_t width);

}  // namespace hivrel
