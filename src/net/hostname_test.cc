#include "net/hostname.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace hivrel {
namespace {

TEST(HostnameTest, ShortName) {
  EXPECT_EQ(ShortHostname("web01.example.lan"), "web01");
  EXPECT_EQ(ShortHostname("web01"), "web01");
  EXPECT_EQ(ShortHostname("Web01.X"), "Web01");
}

// The kernel's own record of the name, read apart from the call Hostname makes.
TEST(HostnameTest, MatchesTheKernelsName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  ASSERT_TRUE(std::getline(in, name));
  EXPECT_EQ(Hostname(), name.substr(0, name.find('.')));
}

// In a private UTS namespace the OS name can carry a domain, so the cut is seen end to end.
TEST(HostnameTest, CutsTheOsNameAtTheFirstDot) {
  constexpr int kNoNamespace = 77;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char name[] = "web01.example.lan";
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, sizeof name - 1) != 0) _exit(kNoNamespace);
    _exit(Hostname() == "web01" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "needs root for a private host name";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostnameTest, UsableIdentity) {
  struct Case {
    const char* name;
    bool usable;
  } cases[] = {
      {"web01", true},   {"unknown", false},    {"10.0.0.1", false}, {"fe80::1%eth0", false},
      {"1234", false},   {"", false},           {"::1", false},      {"db-7.example.lan", true},
      {"Unknown", true}, {"10.0.0.1%x", false}, {"1234%x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(UsableIdentity(c.name), c.usable) << c.name;
}

}  // namespace
}  // namespace hivrel
