// The real system resolver, asked only about loopback names that /etc/hosts answers, so no
// query ever leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/interfaces.h"
#include "platform/resolver.h"

namespace hivrel {
namespace {

using std::chrono::milliseconds;

bool hostsFileNamesLocalhost() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string ip, name;
    fields >> ip;
    // Every name on the line is checked, so localhost counts even when it follows another name.
    while (fields >> name)
      if (ip == "127.0.0.1" && name == "localhost") return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SystemResolverTest, AddressTextsResolveToThemselves) {
  SystemResolver resolver;
  // Address texts, the private one included, come back unchanged as the single element of the
  // list.
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.9"}) {
    Result<std::vector<std::string>> r = resolver.Resolve(ip, milliseconds(1000));
    ASSERT_TRUE(r.has_value()) << ip;
    EXPECT_EQ(*r, std::vector<std::string>{ip});
  }
  // A reverse lookup takes only an address text; a name is refused with this message.
  Result<std::vector<std::string>> bad = resolver.ReverseLookup("web01", milliseconds(1000));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "lookup web01: not an IP address");
}

TEST(SystemResolverTest, LocalhostBothWaysFromHostsFile) {
  // Skipped rather than failed, since the answers below depend on this machine's hosts file.
  if (!hostsFileNamesLocalhost()) GTEST_SKIP() << "/etc/hosts does not name 127.0.0.1 localhost";
  SystemResolver resolver;
  Result<std::vector<std::string>> ips = resolver.Resolve("localhost", milliseconds(5000));
  ASSERT_TRUE(ips.has_value()) << ips.error().message();
  EXPECT_TRUE(contains(*ips, "127.0.0.1"));
  Result<std::vector<std::string>> names = resolver.ReverseLookup("127.0.0.1", milliseconds(5000));
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_TRUE(contains(*names, "localhost"));
}

TEST(InterfacesTest, LoopbackListedWithoutHardwareAddress) {
  Result<std::vector<NetInterface>> list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(),
                         [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->hardware_addr.empty());
  EXPECT_TRUE(std::find(lo->addresses.begin(), lo->addresses.end(),
                        std::vector<uint8_t>{127, 0, 0, 1}) != lo->addresses.end());
}

}  // namespace
}  // namespace hivrel
