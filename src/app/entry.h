// The process entry: initialisation in its fixed order (debug switch, settings from the
// environment, command line), then the daemon's main routine: tool dispatch, the version
// line, client modes, and the node's start-up and life.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace hivrel {

// Runs hivrel with `argv` (program path first) and returns the exit status. A daemon returns
// only when its wait-group tasks have all returned or start-up ends it.
int RunHivrel(const std::vector<std::string>& argv, const EnvLookup& env, std::string_view version);

}  // namespace hivrel
