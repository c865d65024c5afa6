// The -put and -get commands: a short-lived client of the local daemon's services. It holds a
// codec, the network helpers and the wire's pools, and no store: the daemon keeps the data.
#pragma once

#include "config/flags.h"
#include "config/key_file.h"
#include "config/settings.h"
#include "platform/env.h"

namespace hivrel {

// Runs -put (which wins when both are given) or -get and returns the exit status.
int RunClientMode(Settings& settings, const CommandLine& cl, const KeyMaterial& keys,
                  const Env& env);

}  // namespace hivrel
