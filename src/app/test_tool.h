// `hivrel test <script>`: resolves the script the way the daemon finds scripts and runs it.
#pragma once

#include <span>
#include <string>

#include "monitor/scripts.h"

namespace hivrel {

struct ScriptTarget {
  std::string scripts_dir;
  std::string script_path;
};

// A bare name lives in `scripts_dir`; a path (with "/" or "\") is made absolute against
// `cwd` and its own directory becomes the scripts directory.
ScriptTarget resolveTestScript(const std::string& arg, const std::string& scripts_dir,
                               const std::string& cwd);

// `args` are the arguments after "test". Runs the script as the daemon would and writes its
// records to `out`: exit 0, 1 or 2 by the worst status, 3 for usage, prelude, path and run
// errors (written to `err`).
int runTestScript(std::span<const std::string> args, const ScriptContext& ctx, std::string& out,
                  std::string& err);

}  // namespace hivrel
