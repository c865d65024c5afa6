#include "platform/restarter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace hivrel {

Error ExecRestarter::Exec(const std::string& path, const std::vector<std::string>& args) {
  // execve takes a bare name relative to the working directory: another file, or none.
  if (!path.starts_with('/')) {
    return Error("not an absolute path: " + path, ErrorKind::kInvalidInput);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execve(path.c_str(), argv.data(), environ);
  return Error(std::strerror(errno), ErrorKind::kIo);
}

}  // namespace hivrel
