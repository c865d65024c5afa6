#include "platform/restarter.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace hivrel {
namespace {

// The exit status of a child process that runs ExecRestarter::Exec(path, args) from `dir`:
// the started program's, or 99 when Exec returned.
int execInChild(const std::string& dir, const std::string& path,
                const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(98);
    ExecRestarter restarter(args);
    (void)restarter.Exec(path, args);
    _exit(99);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExecRestarterTest, RunsTheGivenAbsolutePathAndNeverABareName) {
  testing::TempDir tmp("hivrel-restart");
  const std::string& dir = tmp.path();
  // A file named like the program in the working directory: never the one to run.
  std::ofstream(dir + "/hivrel") << "#!/bin/sh\nexit 42\n";
  ASSERT_EQ(chmod((dir + "/hivrel").c_str(), 0755), 0);

  // The program name stays as given: sh takes it as $0 and runs its -c text.
  EXPECT_EQ(execInChild(dir, "/bin/sh", {"hivrel", "-c", "exit 7"}), 7);
  EXPECT_EQ(execInChild(dir, "hivrel", {"hivrel"}), 99);
  EXPECT_EQ(execInChild(dir, "./hivrel", {"hivrel"}), 99);

  ExecRestarter restarter({"hivrel"});
  EXPECT_EQ(restarter.Exec("hivrel-none", {"hivrel"}).message(),
            "not an absolute path: hivrel-none");
  EXPECT_EQ(restarter.Exec(dir + "/none", {"hivrel"}).message(), "No such file or directory");
}

}  // namespace
}  // namespace hivrel
