// The -put and -get commands: a short-lived client of the local daemon's services, built from
// the same parts as a node but without its tasks.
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
