/*
 * Table tests of the three orderings, each pair checked in both directions so a case where neither
 * side comes first shows a tie, followed by sorts of host and test lists that show where
 * mixed-case and numbered names land.
 */
#include "web/status/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hivrel {
namespace {

// a_first is the expected result for (a, b) and b_first for (b, a); both false means the pair
// ranks equal.
struct OrderCase {
  std::string a, b;
  bool a_first, b_first;
};

TEST(OrderTest, NaturalCompare) {
  // Leading zeros drop out, so "x01" ties "x1", but "a0010" is ten and comes after "a9"; runs
  // longer than any integer type still compare by value.
  const OrderCase kCases[] = {
      {"node9", "node10", true, false},
      {"host2", "host10", true, false},
      {"x01", "x1", false, false},
      {"a007", "a7", false, false},
      {"a0010", "a9", false, true},
      {"v000", "v0", false, false},
      {"n123456789012345678901234567890", "n123456789012345678901234567891", true, false},
      {"n99999999999999999999", "n100000000000000000000", true, false},
      {"Node2", "node2", true, false},  // byte order of N and n
      {"Zeta", "alpha", true, false},
      {"a1", "aa", true, false},  // a digit comes before any other byte
      {"web", "web1", true, false},
      {"web1", "web1a", true, false},
      {"", "a", true, false},
      {"same", "same", false, false},
      {"b\xc3\xa9", "bz", false, true},  // bytes above 127 compare by value
  };
  for (const OrderCase& c : kCases) {
    EXPECT_EQ(naturalCompare(c.a, c.b, false), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(naturalCompare(c.b, c.a, false), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(OrderTest, NaturalCompareFolding) {
  const OrderCase kCases[] = {
      {"Node2", "node2", false, false},
      {"Zeta", "alpha", false, true},
      {"HOST2", "host10", true, false},
      {"[", "A", true, false},  // "[" sits between Z and a: before A once it is folded
  };
  for (const OrderCase& c : kCases) {
    EXPECT_EQ(naturalCompare(c.a, c.b, true), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(naturalCompare(c.b, c.a, true), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(OrderTest, NaturalLessFoldBreaksTiesByBytes) {
  // "db10" against "DB9" never reaches the byte fallback: once folded, 9 is below 10, so DB9 comes
  // first.
  const OrderCase kCases[] = {
      {"Node2", "node2", true, false}, {"a007", "a7", true, false},  {"alpha", "Beta", true, false},
      {"same", "same", false, false},  {"db10", "DB9", false, true},
  };
  for (const OrderCase& c : kCases) {
    EXPECT_EQ(naturalLessFold(c.a, c.b), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(naturalLessFold(c.b, c.a), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(OrderTest, TestLess) {
  // testLess compares digits as plain bytes, so "load10" precedes "load9" because '1' is below
  // '9'.
  const OrderCase kCases[] = {
      {"CPU", "cpu", true, false},      {"cpu", "Disk", true, false},
      {"A", "ab", true, false},  // equal folded prefix: the shorter first
      {"Load1", "load10", true, false}, {"load10", "load9", true, false},  // no natural order here
      {"_x", "A", true, false},  // "_" sits between Z and a: before A once it is folded
      {"same", "same", false, false},
  };
  for (const OrderCase& c : kCases) {
    EXPECT_EQ(testLess(c.a, c.b), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(testLess(c.b, c.a), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(OrderTest, SortedLists) {
  // Without folding, uppercase bytes precede every lowercase letter, so Node2 lands before alpha;
  // naturalLessFold moves it next to node2, ahead of it by byte order.
  std::vector<std::string> hosts = {"node10", "Node2", "node2", "node1", "node9", "alpha"};
  std::sort(hosts.begin(), hosts.end(),
            [](const std::string& a, const std::string& b) { return naturalCompare(a, b, false); });
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"Node2", "alpha", "node1", "node2", "node9", "node10"}));
  std::sort(hosts.begin(), hosts.end(), naturalLessFold);
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"alpha", "node1", "Node2", "node2", "node9", "node10"}));

  // CPU, Cpu and cpu tie once folded and fall back to bytes; cpu_temp follows as the longer text
  // sharing their folded prefix; RTT folds to rtt and so comes after disk.
  std::vector<std::string> tests = {"disk", "RTT", "Cpu", "cpu", "Uptime", "cpu_temp", "CPU"};
  std::sort(tests.begin(), tests.end(), testLess);
  EXPECT_EQ(tests,
            (std::vector<std::string>{"CPU", "Cpu", "cpu", "cpu_temp", "disk", "RTT", "Uptime"}));
}

}  // namespace
}  // namespace hivrel
