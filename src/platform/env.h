// Environment and executable facts of the running process. Modules never call getenv: the
// settings module reads every variable through an EnvLookup, which tests build from a map.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hivrel {

// The value of a variable, or empty when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup ProcessEnv();

// The running executable's path as the OS reports it; empty when it cannot tell.
std::string OsExecutablePath();
// `path` with every symbolic link resolved; empty when resolving fails.
std::string ResolveSymlinks(const std::string& path);

}  // namespace hivrel
