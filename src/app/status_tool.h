// The two tools for script authors: `hivrel status` prints one validated report line, and
// `hivrel test` runs one check script the way the daemon would. Each returns its exit status
// and leaves its standard output and standard error texts in `out` and `err`.
#pragma once

#include <span>
#include <string>

namespace hivrel {

// `args` are the arguments after "status": host, ok|warn|crit, test, comment.
int runStatus(std::span<const std::string> args, std::string& out, std::string& err);

}  // namespace hivrel
