/*
 * Hands argv as strings, the process environment and the build version to RunHivrel.
 */
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/version.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return hivrel::RunHivrel(args, hivrel::ProcessEnv(), hivrel::kBuildVersion);
}
