// Lexical path helpers with the usual slash rules: Clean removes "." and ".." elements and
// duplicate slashes, Dir and Base split off the last element.
#pragma once

#include <string>
#include <string_view>

namespace hivrel {

std::string CleanPath(std::string_view path);
// Everything but the last element, cleaned; "." for a bare name.
std::string DirOf(std::string_view path);
// The last element after trailing slashes are removed; "." for empty, "/" for the root.
std::string BaseOf(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace hivrel
