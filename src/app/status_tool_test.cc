#include "app/status_tool.h"

#include <gtest/gtest.h>

#include <vector>

namespace hivrel {
namespace {

// Each case fixes the exact exit status, output and error text. Fields are trimmed, tabs and line
// breaks inside a field become spaces (so "x\r\ny" turns into "x  y"), and a fifth argument is
// ignored. A bad host, including a 201-character one, or a bad status, test or comment yields
// status 1 and no output.
TEST(StatusToolTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"web01", "Warn", "disk", "75% used"}, 0, "WARN\tweb01\tdisk\t75% used\n", ""},
      {{" web01 ", " ok\n", " disk ", " fine "}, 0, "OK\tweb01\tdisk\tfine\n", ""},
      {{"web\t01", "crit", "a\tb", "x\r\ny", "extra"}, 0, "CRIT\tweb 01\ta b\tx  y\n", ""},
      {{"web01", "warn", "disk"},
       1,
       "",
       "usage: hivrel status <host> ok|warn|crit <test> <comment>\n"},
      {{}, 1, "", "usage: hivrel status <host> ok|warn|crit <test> <comment>\n"},
      {{"a/b", "ok", "t", "c"},
       1,
       "",
       "hivrel status: bad host name \"a/b\" (1-200 chars, no /\\t\\n\\r)\n"},
      {{std::string(201, 'h'), "ok", "t", "c"},
       1,
       "",
       "hivrel status: bad host name \"" + std::string(201, 'h') +
           "\" (1-200 chars, no /\\t\\n\\r)\n"},
      {{" \t", "ok", "t", "c"},
       1,
       "",
       "hivrel status: bad host name \" \\t\" (1-200 chars, no /\\t\\n\\r)\n"},
      {{"web01", "fine", "t", "c"},
       1,
       "",
       "hivrel status: unknown status \"fine\" (want ok, warn or crit)\n"},
      {{"web01", "o k", "t", "c"},
       1,
       "",
       "hivrel status: unknown status \"o k\" (want ok, warn or crit)\n"},
      {{"web01", "ok", "", "c"}, 1, "", "hivrel status: empty test name\n"},
      {{"web01", "ok", "\t\n", "c"}, 1, "", "hivrel status: empty test name\n"},
      {{"web01", "ok", "t", " "}, 1, "", "hivrel status: empty comment\n"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    // The expected error text is printed alongside a failing status check, which shows which case
    // broke.
    EXPECT_EQ(runStatus(c.args, out, err), c.status) << c.err;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace hivrel
