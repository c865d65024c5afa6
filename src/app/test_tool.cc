/*
 * Backs the test subcommand: it checks the argument, resolves it to a scripts directory and a
 * script path, runs the script through TestScript, and maps the result to an exit code and output
 * texts.
 */
#include "app/test_tool.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/result.h"
#include "base/text.h"

namespace hivrel {
namespace {

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr)
    return Error(std::string("getwd: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace

ScriptTarget resolveTestScript(const std::string& arg, const std::string& scripts_dir,
                               const std::string& cwd) {
  // No separator means a bare name, looked up in the configured scripts directory: "disk.sh" gives
  // scripts_dir/disk.sh.
  if (arg.find_first_of("/\\") == std::string::npos) {
    return ScriptTarget{scripts_dir, JoinPath(scripts_dir, arg)};
  }
  std::string path = arg.starts_with('/') ? CleanPath(arg) : JoinPath(cwd, arg);
  return ScriptTarget{DirOf(path), path};
}

int runTestScript(std::span<const std::string> args, const ScriptContext& ctx, std::string& out,
                  std::string& err) {
  if (args.empty() || TrimSpace(args[0]).empty()) {
    err = "usage: hivrel test <script>\n";
    return 3;
  }
  std::string arg(TrimSpace(args[0]));
  // The check is made on the base name, so a path ending in common.sh is refused as well.
  if (BaseOf(arg) == "common.sh") {
    err = "hivrel test: common.sh is the shared prelude, not a runnable script\n";
    return 3;
  }
  std::string cwd;
  // The working directory is read only for relative paths, the one case that resolveTestScript
  // joins against cwd.
  if (arg.find_first_of("/\\") != std::string::npos && !arg.starts_with('/')) {
    Result<std::string> dir = currentDir();
    if (!dir) {
      err = "hivrel test: " + dir.error().message() + "\n";
      return 3;
    }
    cwd = *dir;
  }
  ScriptTarget target = resolveTestScript(arg, ctx.settings.ScriptsDir(), cwd);
  Result<TestOutput> result = TestScript(ctx, target.scripts_dir, target.script_path);
  if (!result) {
    err = "hivrel test: " + result.error().message() + "\n";
    return 3;
  }
  out = result->text;
  return result->worst;
}

}  // namespace hivrel
