/*
 * Checks which addresses are refused, that every spelling of an address gives the same identity,
 * the exact form Valid accepts, and how NoteLocalAddr picks the IP it looks up.
 */
#include "store/nodeid.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace hivrel {
namespace {

TEST(NodeIdTest, DegenerateAddresses) {
  struct Case {
    const char* mac;
    bool usable;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", true},  {"00:00:00:00:00:00", false},
      {"FF-FF-FF-FF-FF-FF", false}, {"02:00:00:00:00:00", false},
      {"02:00:00:00:00:01", true},  {"00:1a:2b:3c:4d", false},
      {"00:1a:2b:3c:4d:5g", false}, {"", false},
  };
  // The failing address is streamed into the message, so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(usableMAC(c.mac), c.usable) << c.mac;
}

TEST(NodeIdTest, DeriveIsStableAcrossSpellings) {
  std::string id = Derive("00:1a:2b:3c:4d:5e");
  EXPECT_TRUE(Valid(id)) << id;
  // This holds only when the identity starts with "mac:".
  EXPECT_EQ(id, "mac:" + std::string(id.substr(4)));
  // Dashes, Cisco-style dots, missing separators and upper case all normalise to "001a2b3c4d5e".
  for (const char* spelling : {"00-1A-2B-3C-4D-5E", "001a.2b3c.4d5e", "001A2B3C4D5E"}) {
    EXPECT_EQ(Derive(spelling), id) << spelling;
  }
  EXPECT_EQ(Derive("00:00:00:00:00:00"), "");
  EXPECT_EQ(Derive("ff-ff-ff-ff-ff-ff"), "");
  // One changed hex digit must change the identity.
  EXPECT_NE(Derive("00:1a:2b:3c:4d:5f"), id);
}

TEST(NodeIdTest, ValidForm) {
  EXPECT_TRUE(Valid("mac:0123456789abcdef"));
  // Upper-case hex, 15 or 17 digits, an upper-case prefix and a missing prefix are all refused.
  for (const char* bad : {"mac:0123456789ABCDEF", "mac:0123456789abcde", "mac:0123456789abcdef0",
                          "MAC:0123456789abcdef", "0123456789abcdef"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

TEST(NodeIdTest, NoteLocalAddrUsesTheInterfaceOfTheLocalEnd) {
  Settings settings(EnvSettings{}, "1", ExeFacts{}, "web01");
  std::string asked;
  // The lambda records the IP it was asked about, so the test can see what hostOfAddr extracted.
  NodeIdentity identity(settings, [&](const std::string& ip) {
    asked = ip;
    return ip == "10.0.0.5" ? "00:1a:2b:3c:4d:5e" : "";
  });
  EXPECT_EQ(identity.Current(), "");
  // The lookup returns empty for this IP, so usableMAC fails and the identity stays empty.
  identity.NoteLocalAddr("10.0.0.6:4000");  // no interface holds it: unchanged
  EXPECT_EQ(identity.Current(), "");
  identity.NoteLocalAddr("10.0.0.5:41234");
  EXPECT_EQ(asked, "10.0.0.5");
  EXPECT_EQ(identity.Current(), Derive("00:1a:2b:3c:4d:5e"));
  // The brackets, zone and port are cut, and only "fe80::1" reaches the lookup.
  identity.NoteLocalAddr("[fe80::1%eth0]:5584");
  EXPECT_EQ(asked, "fe80::1");
  // This is not an IP literal, so the lookup is never called and asked keeps its last value.
  identity.NoteLocalAddr("not-an-ip:1");
  EXPECT_EQ(asked, "fe80::1");

  EnvSettings off;
  off.host_id = false;
  Settings disabled(off, "1", ExeFacts{}, "web01");
  // Even with a lookup that always answers, a disabled identity ignores notes and reads empty.
  NodeIdentity none(disabled, [](const std::string&) { return "00:1a:2b:3c:4d:5e"; });
  none.NoteLocalAddr("10.0.0.5:1");
  EXPECT_TRUE(none.Disabled());
  EXPECT_EQ(none.Current(), "");
}

}  // namespace
}  // namespace hivrel
