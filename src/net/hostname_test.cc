#include "net/hostname.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(HostnameTest, ShortName) {
  EXPECT_EQ(ShortHostname("web01.example.lan"), "web01");
  EXPECT_EQ(ShortHostname("web01"), "web01");
  EXPECT_EQ(ShortHostname("Web01.X"), "Web01");
  EXPECT_FALSE(Hostname().empty());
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
