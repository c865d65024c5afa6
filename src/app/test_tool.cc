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
  if (arg.find_first_of("/\\") == std::string::npos) {
    return ScriptTarget{scripts_dir, JoinPath(scripts_dir, arg)};
  }
  std::string path = arg.starts_with('/') ? CleanPath(arg) : JoinPath(cwd, arg);
  return ScriptTarget{DirOf(path), path};
}

int runTestScript(std::span<const std::string> args, const std::string& scripts_dir,
                  std::string& out, std::string& err) {
  (void)out;
  if (args.empty() || TrimSpace(args[0]).empty()) {
    err = "usage: hivrel test <script>\n";
    return 3;
  }
  std::string arg(TrimSpace(args[0]));
  if (BaseOf(arg) == "common.sh") {
    err = "hivrel test: common.sh is the shared prelude, not a runnable script\n";
    return 3;
  }
  std::string cwd;
  if (arg.find_first_of("/\\") != std::string::npos && !arg.starts_with('/')) {
    Result<std::string> dir = currentDir();
    if (!dir) {
      err = "hivrel test: " + dir.error().message() + "\n";
      return 3;
    }
    cwd = *dir;
  }
  ScriptTarget target = resolveTestScript(arg, scripts_dir, cwd);
  // TODO(monitoring issue): run the script with TestScript and print its lines; the script runner
  // arrives with the monitoring issue, so until then this is a harness failure.
  err =
      "hivrel test: running scripts is not available in this build (" + target.script_path + ")\n";
  return 3;
}

}  // namespace hivrel
