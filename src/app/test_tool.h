// `hivrel test <script>`: resolves the script the way the daemon finds scripts and runs it.
#pragma once

#include <span>
#include <string>

namespace hivrel {

struct ScriptTarget {
  std::string scripts_dir;
  std::string script_path;
};

// A bare name lives in `scripts_dir`; a path (with "/" or "\") is made absolute against
// `cwd` and its own directory becomes the scripts directory.
ScriptTarget resolveTestScript(const std::string& arg, const std::string& scripts_dir,
                               const std::string& cwd);

// `args` are the arguments after "test". Exit 3 for usage, prelude and path errors.
int runTestScript(std::span<const std::string> args, const std::string& scripts_dir,
                  std::string& out, std::string& err);

}  // namespace hivrel
