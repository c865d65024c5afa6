/*
 * Starts real children, mostly /bin/sh scripts, through StartProcess. The tests check what the
 * children read, write and see, how their ends are reported and reaped, and that killing a group
 * reaches grandchildren. runToEnd drains stdout and then stderr before Wait. firstLinePid and gone
 * let a test follow a background sleeper and a reaped pid. ProcessFilesTest writes files with
 * chosen modes into a temporary directory for the start-error and PATH cases.
 */
#include "platform/process.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace hivrel {
namespace {

// Reads until end of file, which comes only when every holder of the write end, grandchildren
// included, has closed it.
std::string readAll(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Finished {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Stdout is read to its end before stderr, so a child's stderr output must fit in the pipe's
// buffer meanwhile.
Finished runToEnd(const ProcessCommand& command) {
  Result<ChildProcess> child = StartProcess(command);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  // A failed start is recorded by the expectation above and gives an empty Finished.
  if (!child) return {};
  Finished f;
  f.out = readAll(child->stdout_fd);
  f.err = readAll(child->stderr_fd);
  Result<ExitStatus> status = child->Wait();
  EXPECT_TRUE(status.has_value());
  if (status) f.status = *status;
  return f;
}

ProcessCommand shell(std::string script) {
  ProcessCommand command;
  command.argv = {"/bin/sh", "-c", std::move(script)};
  // The environment is exactly these two entries; nothing is inherited.
  command.env = {"A=1", "B=two"};
  return command;
}

class ProcessFilesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // The mode is set after writing, because the stream creates the file with a mode shaped by the
    // umask.
    chmod(path.c_str(), mode);
    return path;
  }
  testing::TempDir tmp_{"hivrel-process"};
  const std::string dir_ = tmp_.path();
};

TEST(ProcessTest, CapturesStreamsAndExitCode) {
  Finished f = runToEnd(shell("echo \"$A $B\"; echo oops >&2; exit 3"));
  EXPECT_EQ(f.out, "1 two\n");
  EXPECT_EQ(f.err, "oops\n");
  EXPECT_EQ(f.status.code, 3);
  EXPECT_FALSE(f.status.ok());
  EXPECT_EQ(ExitText(f.status), "exit status 3");
}

TEST(ProcessTest, PassesExactlyTheGivenEnvironment) {
  ProcessCommand command = shell("");
  // env prints the environment it was given, one entry a line: "A=1\nB=two\n".
  command.argv = {"/usr/bin/env"};
  Finished f = runToEnd(command);
  EXPECT_EQ(f.out, "A=1\nB=two\n");
  EXPECT_TRUE(f.status.ok());
}

TEST(ProcessTest, RunsInItsOwnDirectoryAndGroupWithDevNullInput) {
  // Field 5 of /proc/<pid>/stat is the process group id, and $$ is the shell's pid, which is the
  // child's.
  ProcessCommand command = shell("pwd; cat; cut -d' ' -f5 /proc/$$/stat");
  command.cwd = "/tmp";
  Result<ChildProcess> child = StartProcess(command);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->stdin_fd.valid());
  EXPECT_TRUE(closeOnExec(child->stdout_fd.get()));
  EXPECT_TRUE(closeOnExec(child->stderr_fd.get()));
  pid_t pid = child->pid();
  std::string out = readAll(child->stdout_fd);
  // Wait comes after the read, which ends once the shell exits and closes stdout.
  ASSERT_TRUE(child->Wait()->ok());
  // cat read /dev/null and ended at once; the group id is the child's own pid.
  EXPECT_EQ(out, "/tmp\n" + std::to_string(pid) + "\n");
}

TEST(ProcessTest, StdinPipeFeedsTheChild) {
  ProcessCommand command = shell("tr a-z A-Z");
  command.stdin_pipe = true;
  Result<ChildProcess> child = StartProcess(command);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->stdin_fd.valid());
  EXPECT_TRUE(closeOnExec(child->stdin_fd.get()));
  // Closing the write end gives tr end of file, so it exits after writing HELLO.
  ASSERT_EQ(write(child->stdin_fd.get(), "hello\n", 6), 6);
  child->stdin_fd.reset();
  EXPECT_EQ(readAll(child->stdout_fd), "HELLO\n");
  EXPECT_TRUE(child->Wait()->ok());
}

TEST(ProcessTest, KillGroupEndsGrandchildren) {
  // The shell starts a sleeper in the background and reports its pid; killing the group must
  // end both, which also closes the pipe the sleeper holds.
  Result<ChildProcess> child = StartProcess(shell("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  std::string line;
  char c;
  while (read(child->stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0);
  child->KillGroup();
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(ExitText(*status), "signal: killed");
  EXPECT_EQ(readAll(child->stdout_fd), "");  // ends: no one holds the write end any more
  EXPECT_TRUE(testing::ProcessEnds(grandchild));
}

// Reads the first line of the child's output: the pid its shell printed.
pid_t firstLinePid(const ChildProcess& child) {
  std::string line;
  char c;
  while (read(child.stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
  return std::atoi(line.c_str());
}

// kill with signal 0 only probes: ESRCH means no such process, and a zombie not yet reaped still
// counts as present.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, LeavingScopeKillsTheGroupAndReaps) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    Result<ChildProcess> child = StartProcess(shell("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(child.has_value());
    grandchild = firstLinePid(*child);
    ASSERT_GT(grandchild, 0);
    ChildProcess owner = std::move(*child);  // the moved-from one owns nothing any more
    pid = owner.pid();
    EXPECT_EQ(child->pid(), -1);
  }
  // Without a reaper the destructor waits: the child is no zombie.
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(testing::ProcessEnds(grandchild));
}

TEST(ChildProcessTest, AChildStillRunningGoesToTheReaper) {
  ChildReaper reaper;
  Result<ChildProcess> child = StartProcess(shell("sleep 60"), &reaper);
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  // A zero grace hands a child still running to the reaper at once, and pid() turns -1.
  child->End(std::chrono::milliseconds::zero());
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(gone(pid)) << "killed, but nobody has waited for it yet";
  std::stop_source stop;
  stop.request_stop();
  reaper.Run(stop.get_token());  // a stopped reaper still waits for what it was given
  EXPECT_TRUE(gone(pid));
}

TEST(ProcessTest, ExitTexts) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{.code = 1, .signal = 0}, "exit status 1"},
      {{.code = 255, .signal = 0}, "exit status 255"},
      {{.code = -1, .signal = SIGTERM}, "signal: terminated"},
      {{.code = -1, .signal = SIGSEGV}, "signal: segmentation fault"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitText(c.status), c.text);
}

TEST_F(ProcessFilesTest, RefusedProgramsAreStartErrors) {
  // Text without "#!" in an executable file is refused with ENOEXEC, shown as Exec format error.
  std::string plain = write("plain.sh", "echo hi\n", 0755);  // no "#!": no known format
  std::string unexecutable = write("noexec.sh", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {dir_ + "/missing", "exec " + dir_ + "/missing: No such file or directory"},
      {unexecutable, "exec " + unexecutable + ": Permission denied"},
      {plain, "exec " + plain + ": Exec format error"},
  };
  // A refused program makes StartProcess itself fail with "exec <path>: <errno text>" instead of
  // yielding a child.
  for (const Case& c : cases) {
    ProcessCommand command;
    command.argv = {c.program};
    Result<ChildProcess> child = StartProcess(command);
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().message(), c.error);
  }
}

TEST_F(ProcessFilesTest, FindOnPathTakesTheFirstExecutableFile) {
  write("tool", "", 0644);  // not executable: skipped
  mkdir((dir_ + "/second").c_str(), 0755);
  mkdir((dir_ + "/second/tool").c_str(), 0755);  // a directory: skipped
  mkdir((dir_ + "/third").c_str(), 0755);
  std::string third = dir_ + "/third/tool";
  std::ofstream(third) << "";
  chmod(third.c_str(), 0755);
  // The value is copied now, since setenv may replace the string getenv returned.
  std::string saved = getenv("PATH");
  // PATH lists dir_, dir_/second, an empty entry and dir_/third; only third/tool is an executable
  // file, so it is the one found.
  setenv("PATH", (dir_ + ":" + dir_ + "/second::" + dir_ + "/third").c_str(), 1);
  EXPECT_EQ(FindOnPath("tool"), third);
  EXPECT_EQ(FindOnPath("absent-tool"), "");
  EXPECT_EQ(FindOnPath("third/tool"), "");  // a name with a slash is not looked up
  setenv("PATH", saved.c_str(), 1);
  // Back on the real PATH, only the last component of the found path is compared.
  EXPECT_EQ(FindOnPath("sh").substr(FindOnPath("sh").rfind('/')), "/sh");
}

TEST(ProcessTest, EnvironmentWithoutDropsThePrefixCaseSensitively) {
  setenv("HIVREL_SCRIPTS_TIMEOUT", "5", 1);
  setenv("hivrel_lower", "kept", 1);
  setenv("HIVRELX", "kept", 1);
  // The prefix match is exact: the lower-case name and HIVRELX, which lacks the underscore, are
  // kept.
  std::vector<std::string> env = EnvironmentWithout("HIVREL_");
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_FALSE(has("HIVREL_SCRIPTS_TIMEOUT=5"));
  EXPECT_TRUE(has("hivrel_lower=kept"));
  EXPECT_TRUE(has("HIVRELX=kept"));
  // Variables without the prefix come through with their values.
  EXPECT_TRUE(has("PATH=" + std::string(getenv("PATH"))));
  unsetenv("HIVREL_SCRIPTS_TIMEOUT");
  unsetenv("hivrel_lower");
  unsetenv("HIVRELX");
}

}  // namespace
}  // namespace hivrel
