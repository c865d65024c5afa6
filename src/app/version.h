// The build version: the build's Unix time in decimal, or HIVREL_VERSION when the build set it.
// Defined in a file generated at every build and linked into the executable only.
#pragma once

namespace hivrel {

extern const char kBuildVersion[];

}  // namespace hivrel
