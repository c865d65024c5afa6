/*
 * Checks host-name folding: Compress turns a list of names into one text of bracketed number
 * ranges and braced alternatives, and CompressSegments gives that text as segments, each paired
 * with the names it expands to. Exact texts and segments are pinned for hand-written cases.
 * expectSegmentsCover checks the structural rules on any input, including 400 random sets. Further
 * tests call the internal steps one by one: splitting a suffix and a numeric field, folding number
 * lists, expanding groups and factoring. Reversed and shuffled inputs must give equal segments, so
 * the result never depends on input order.
 */
#include "hostlist/hostlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "hostlist/hostlist_internal.h"

namespace hivrel::hostlist {
namespace {

using Names = std::vector<std::string>;

// Every segment stands for input names only, the segments together for every input name, and
// for distinct names each name is in exactly one segment. The folded text is the displays.
void expectSegmentsCover(const Names& names, const std::vector<Segment>& segs) {
  // The input set drops repeats, while the multiset keeps one entry per time a name is covered, so
  // overlapping segments still show up in the count below.
  std::set<std::string> input(names.begin(), names.end());
  std::multiset<std::string> covered;
  std::string joined;
  for (const Segment& s : segs) {
    // Comparing addresses with the first segment puts a comma only between segments, rebuilding
    // the text Compress should return.
    if (&s != &segs.front()) joined += ',';
    joined += s.Display;
    // An empty Expand marks a plain segment, whose display is itself one input name.
    if (s.Expand.empty()) {
      EXPECT_TRUE(input.contains(s.Display)) << "plain segment " << s.Display;
      covered.insert(s.Display);
      continue;
    }
    std::set<std::string> once(s.Expand.begin(), s.Expand.end());
    // A segment lists each name once even when the input repeats it, as with {"web1", "web1"}
    // giving "web[1,1]" with one expanded name.
    EXPECT_EQ(once.size(), s.Expand.size()) << "repeated name in " << s.Display;
    for (const std::string& n : s.Expand) {
      EXPECT_TRUE(input.contains(n)) << n << " from " << s.Display;
      covered.insert(n);
    }
  }
  // Equal sets prove that no input name is lost and no foreign name appears.
  EXPECT_EQ(std::set<std::string>(covered.begin(), covered.end()), input);
  // The exactly-once count only holds for distinct input, because a repeated name may show twice
  // in the text.
  if (input.size() == names.size()) {
    EXPECT_EQ(covered.size(), input.size());
  }
  // Ties the two entry points together: the joined displays must be exactly the folded text.
  EXPECT_EQ(Compress(names), joined);
}

// In these cases Expand lists names in sorted order, not display order; the gw case lists
// gw1.dc2.lan before gw2.dc1.lan.
TEST(HostlistTest, WorkedExamples) {
  struct Case {
    Names names;
    std::string folded;
    std::vector<Segment> segs;
  } cases[] = {
      {{"web01", "web02", "web03", "web05", "db1", "db2", "lb"},
       "web[01-03,05],db[1-2],lb",
       {{"web[01-03,05]", {"web01", "web02", "web03", "web05"}},
        {"db[1-2]", {"db1", "db2"}},
        {"lb", {}}}},
      {{"web01.lan", "web02.lan", "web03.lan", "db.lan"},
       "web[01-03].lan,db.lan",
       {{"web[01-03].lan", {"web01.lan", "web02.lan", "web03.lan"}}, {"db.lan", {}}}},
      {{"node8", "node9", "node10", "node11"},
       "node[8-11]",
       {{"node[8-11]", {"node8", "node9", "node10", "node11"}}}},
      {{"node08", "node09", "node10", "node11"},
       "node[08-11]",
       {{"node[08-11]", {"node08", "node09", "node10", "node11"}}}},
      {{"cn001", "cn002", "cn003", "cn010"},
       "cn[001-003,010]",
       {{"cn[001-003,010]", {"cn001", "cn002", "cn003", "cn010"}}}},
      {{"web1", "web01"}, "web[01,1]", {{"web[01,1]", {"web01", "web1"}}}},
      {{"a1", "a3", "a5"}, "a[1,3,5]", {{"a[1,3,5]", {"a1", "a3", "a5"}}}},
      {{"rack1-node01", "rack1-node02", "rack2-node01", "rack2-node02"},
       "rack[1-2]-node[01-02]",
       {{"rack[1-2]-node[01-02]",
         {"rack1-node01", "rack1-node02", "rack2-node01", "rack2-node02"}}}},
      {{"gw1.dc1.lan", "gw2.dc1.lan", "gw1.dc2.lan", "gw2.dc2.lan"},
       "gw[1-2].dc[1-2].lan",
       {{"gw[1-2].dc[1-2].lan", {"gw1.dc1.lan", "gw1.dc2.lan", "gw2.dc1.lan", "gw2.dc2.lan"}}}},
      {{"alpha.example.com", "beta.example.com"},
       "{alpha.example,beta.example}.com",
       {{"{alpha.example,beta.example}.com", {"alpha.example.com", "beta.example.com"}}}},
      {{"dev-box", "dev-vm"}, "dev-{box,vm}", {{"dev-{box,vm}", {"dev-box", "dev-vm"}}}},
      {{"host.lan", "host2.lan"},
       "{host,host2}.lan",
       {{"{host,host2}.lan", {"host.lan", "host2.lan"}}}},
      {{"alpha", "beta"}, "alpha,beta", {{"alpha", {}}, {"beta", {}}}},
      {{"app1.prod", "app2.prod", "app3.prod", "db1.prod"},
       "app[1-3].prod,db1.prod",
       {{"app[1-3].prod", {"app1.prod", "app2.prod", "app3.prod"}}, {"db1.prod", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folded);
    EXPECT_EQ(Compress(c.names), c.folded);
    EXPECT_EQ(CompressSegments(c.names), c.segs);
    // Reversed input must give the same segments, so the folding cannot depend on which name comes
    // first.
    Names reversed(c.names.rbegin(), c.names.rend());
    EXPECT_EQ(CompressSegments(reversed), c.segs);
  }
}

// Empty input gives an empty text and no segments, and a single name comes back as one plain
// segment.
TEST(HostlistTest, EmptyAndSingleNames) {
  EXPECT_EQ(Compress({}), "");
  EXPECT_TRUE(CompressSegments({}).empty());
  for (std::string name : {"web01", "lb", "db.lan", ""}) {
    EXPECT_EQ(Compress({name}), name);
    EXPECT_EQ(CompressSegments({name}), (std::vector<Segment>{{name, {}}}));
  }
}

// Padded and unpadded numbers share a range only where the padded range reaches the width of
// the unpadded number; a repeated name repeats in the text but expands once.
TEST(HostlistTest, RangesByWidth) {
  struct Case {
    Names names;
    std::string folded;
  } cases[] = {
      {{"node08", "node09", "node10"}, "node[08-10]"},
      {{"node9", "node09", "node10"}, "node[09,9-10]"},
      {{"node1", "node02", "node3"}, "node[1,02,3]"},
      {{"node098", "node099", "node100", "node101"}, "node[098-101]"},
      {{"n0", "n1", "n00", "n01"}, "n[0-1,00-01]"},
      {{"web1", "web1"}, "web[1,1]"},
      {{"r1-n1-x1", "r1-n1-x2", "r1-n2-x1", "r1-n2-x2", "r2-n1-x1", "r2-n1-x2", "r2-n2-x1",
        "r2-n2-x2"},
       "r[1-2]-n[1-2]-x[1-2]"},
      {{"web01x", "web02x"}, "web01x,web02x"},
      {{"db01x", "web01x"}, "{db,web}01x"},
  };
  // The web01x case does not fold because the suffix split puts "01x" into the suffix, leaving no
  // number to range over. The db01x/web01x pair shares that suffix, so it folds into braces
  // instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folded);
    EXPECT_EQ(Compress(c.names), c.folded);
    expectSegmentsCover(c.names, CompressSegments(c.names));
  }
  // A repeated name is written twice in the display but expanded only once.
  EXPECT_EQ(CompressSegments({"web1", "web1"}), (std::vector<Segment>{{"web[1,1]", {"web1"}}}));
}

// A number too long to count with is written out, never joined to a range it would wrap into.
TEST(HostlistTest, HugeNumbersStayWhole) {
  // Neither large number fits an unsigned 64-bit integer, so both stay as written after the 1-2
  // run instead of wrapping into it.
  Names names{"n18446744073709551616", "n1", "n2", "n99999999999999999999"};
  EXPECT_EQ(Compress(names), "n[1-2,18446744073709551616,99999999999999999999]");
  expectSegmentsCover(names, CompressSegments(names));
}

// The notation cannot be read back from a name that holds one of its characters.
TEST(HostlistTest, NamesWithNotationStayWhole) {
  // Only web1 and web2 fold. Every name holding a bracket, brace or comma is kept whole as a plain
  // segment.
  Names names{"x[1]", "web2", "a,b", "web1", "c{d}", "e]1", "f}"};
  EXPECT_EQ(Compress(names), "web[1-2],a,b,c{d},f},x[1],e]1");
  expectSegmentsCover(names, CompressSegments(names));
}

TEST(HostlistTest, SplitSuffix) {
  using Split = std::pair<std::string_view, std::string_view>;
  // As these cases show, the suffix starts at the first dot. When letters follow a digit run
  // before that dot, the suffix starts at the digits instead, so web01x.lan keeps only "web" as
  // the head.
  EXPECT_EQ(splitSuffix("web01.example.com"), Split("web01", ".example.com"));
  EXPECT_EQ(splitSuffix("web01"), Split("web01", ""));
  EXPECT_EQ(splitSuffix("host.lan"), Split("host", ".lan"));
  EXPECT_EQ(splitSuffix("db"), Split("db", ""));
  EXPECT_EQ(splitSuffix("web01x.lan"), Split("web", "01x.lan"));
  EXPECT_EQ(splitSuffix(""), Split("", ""));
}

TEST(HostlistTest, SplitField) {
  struct Case {
    std::string_view s, base, sepBefore, field, sepAfter;
  } cases[] = {
      {"rack12-n", "", "rack", "12", "-n"},
      {"r1n2x", "r1", "n", "2", "x"},
      {"12", "", "", "12", ""},
      {"a1.b2", "a1", ".b", "2", ""},
  };
  // The field is the last digit run. sepBefore holds the non-digits between it and the previous
  // digit run, which ends base. For "r1n2x" that gives base "r1", sepBefore "n", field "2" and
  // sepAfter "x".
  for (const Case& c : cases) {
    std::optional<FieldParts> f = splitField(c.s);
    ASSERT_TRUE(f) << c.s;
    EXPECT_EQ(f->base, c.base) << c.s;
    EXPECT_EQ(f->sepBefore, c.sepBefore) << c.s;
    EXPECT_EQ(f->field, c.field) << c.s;
    EXPECT_EQ(f->sepAfter, c.sepAfter) << c.s;
  }
  // A text without digits has no field.
  EXPECT_FALSE(splitField("rack-n"));
}

TEST(HostlistTest, FieldsAndNumbers) {
  // Numbers sort by value ("9" before "10") and consecutive ones join into runs. A padded number
  // sorts apart from an unpadded one of the same value, so "01" and "1" stay separate items.
  EXPECT_EQ(compressFields({"5", "3", "1", "2"}), "1-3,5");
  EXPECT_EQ(compressFields({"10", "9"}), "9,10");
  EXPECT_EQ(compressFields({"10", "09", "08"}), "08-10");
  EXPECT_EQ(compressFields({"1", "01"}), "01,1");
  // A template with a leading zero pads to its width, one without pads nothing, and a number
  // longer than the template is never cut ("100").
  EXPECT_EQ(formatNum(8, "08"), "08");
  EXPECT_EQ(formatNum(100, "08"), "100");
  EXPECT_EQ(formatNum(5, "0"), "5");
  EXPECT_EQ(formatNum(5, "17"), "5");
}

TEST(HostlistTest, ExpandGroups) {
  using Items = std::vector<std::string>;
  // With '[' a range counts from its start, keeping the start's zero padding: "08-10" gives 08, 09
  // and 10.
  EXPECT_EQ(expandGroup("1-3,7", '['), (Items{"1", "2", "3", "7"}));
  EXPECT_EQ(expandGroup("08-10,1", '['), (Items{"08", "09", "10", "1"}));
  // An empty start, a bound that is not a number and a backward range give nothing.
  EXPECT_EQ(expandGroup("-3,a-b,3-x,3-1,18446744073709551616-1,x", '['), (Items{"x"}));
  // With '{' items are literal, so a dash is not a range.
  EXPECT_EQ(expandGroup("a-b,c", '{'), (Items{"a-b", "c"}));

  // Commas inside brackets or braces do not split the text.
  EXPECT_EQ(splitCompressed("web[1,2].lan,{a,b}c,d"),
            (std::vector<std::string_view>{"web[1,2].lan", "{a,b}c", "d"}));
  std::unordered_set<std::string_view> known{"web1", "web3", "a", "b"};
  // Only names in `known` are kept, in expansion order with repeats dropped: "{b,a,b}" gives b
  // then a. An unclosed bracket gives nothing.
  EXPECT_EQ(expandBracket("web[1-3]", known), (Items{"web1", "web3"}));
  EXPECT_EQ(expandBracket("{b,a,b}", known), (Items{"b", "a"}));
  EXPECT_TRUE(expandBracket("web[1-3", known).empty());
}

TEST(HostlistTest, FactoringNeedsFields) {
  // The prefixes a and b carry no numeric field, so there is nothing to factor. A list where one
  // item lacks a bracket comes back unchanged.
  EXPECT_FALSE(factorPrefixes({"a[1-2]", "b[1-2]"}, "1-2", ""));
  std::vector<std::string> mixed{"a1[1-2]", "b"};
  EXPECT_EQ(factorBrackets(mixed), mixed);
}

// Names of one small family, so that runs, padding changes and products are common: two
// prefixes and two tails per set, numbers near a width boundary, mostly of one padded width.
std::vector<std::string> randomNames(std::mt19937& rng) {
  static const char* const kPrefixes[] = {"web", "db", "rack", "n", "", "app-", "gw.dc"};
  static const char* const kTails[] = {"", ".lan", ".dc1.lan", ".example.com", "x", "-b"};
  static const char* const kWords[] = {"lb", "alpha", "beta", "host", "dev-box", "dev-vm", ""};
  static const int kBases[] = {0, 8, 97, 998};
  // Draws one entry uniformly enough for test data, by remainder.
  auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };
  const char* prefixes[] = {pick(kPrefixes), pick(kPrefixes)};
  const char* tails[] = {pick(kTails), pick(kTails)};
  int base = pick(kBases);
  // Widths 0 and 1 never pad, since every generated number has at least one digit.
  size_t set_width = rng() % 5;  // 0 and 1: unpadded
  auto number = [&] {
    // A base plus 0 to 9 crosses a width boundary for three of the four bases: 97 reaches 106, 998
    // reaches 1007 and 8 reaches 17.
    std::string digits = std::to_string(base + static_cast<int>(rng() % 10));
    // One number in four takes a random width, so padding changes inside one set are common.
    size_t width = rng() % 4 == 0 ? rng() % 5 : set_width;
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
  };
  Names names;
  // Half the sets start from a product (rack x node), which bracket factoring folds.
  if (rng() % 2 == 0) {
    // One to four racks times one to four nodes. Every combination is added, giving a full product
    // for bracket factoring.
    std::vector<std::string> racks(1 + rng() % 4), nodes(1 + rng() % 4);
    for (std::string& r : racks) r = number();
    for (std::string& n : nodes) n = number();
    for (const std::string& r : racks) {
      for (const std::string& n : nodes) names.push_back(prefixes[0] + r + "-node" + n + tails[0]);
    }
  }
  size_t count = rng() % 30;
  for (size_t i = 0; i < count; ++i) {
    // Kind 0 repeats an earlier name, kind 1 adds a plain word with a tail, kinds 2 to 5 add
    // two-number names and kinds 6 to 9 add one-number names.
    unsigned kind = rng() % 10;
    if (kind == 0 && !names.empty()) {
      names.push_back(names[rng() % names.size()]);
    } else if (kind == 1) {
      names.push_back(std::string(pick(kWords)) + pick(tails));
    } else {
      std::string name = pick(prefixes) + number();
      if (kind < 6) name += "-node" + number();
      names.push_back(name + pick(tails));
    }
  }
  return names;
}

TEST(HostlistTest, SegmentsGiveBackEveryName) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    Names names = randomNames(rng);
    std::string text;
    for (const std::string& n : names) text += n + " ";
    SCOPED_TRACE(text);
    std::vector<Segment> segs = CompressSegments(names);
    expectSegmentsCover(names, segs);
    // Shuffling with the same generator checks that a new order gives identical segments.
    std::shuffle(names.begin(), names.end(), rng);
    EXPECT_EQ(CompressSegments(names), segs);
    // Stops at the first failing round so a single bug does not flood the output.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace hivrel::hostlist
