/*
 * Table tests of the path helpers against cleaned and last-element forms, including empty, root
 * and leading ".." inputs.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(PathTest, CleanDirBase) {
  struct Case {
    const char *in, *clean, *base;
  } cases[] = {
      {"", ".", "."},
      {"hivrel", "hivrel", "hivrel"},
      {"/opt/hivrel/hivrel", "/opt/hivrel/hivrel", "hivrel"},
      {"/opt//hivrel/./bin/../hivrel", "/opt/hivrel/hivrel", "hivrel"},
      {"scripts/common.sh/", "scripts/common.sh", "common.sh"},
      {"/", "/", "/"},
      {"/../x", "/x", "x"},
      {"../../x", "../../x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BaseOf(c.in), c.base) << c.in;
  }
  EXPECT_EQ(DirOf("/opt/hivrel/hivrel"), "/opt/hivrel");
  EXPECT_EQ(DirOf("hivrel"), ".");
  EXPECT_EQ(DirOf("/hivrel"), "/");
  // DirOf cuts at the last slash before cleaning, so "a/b/../" becomes "a".
  EXPECT_EQ(DirOf("a/b/../c"), "a");
  EXPECT_EQ(JoinPath("/opt/hivrel", "scripts"), "/opt/hivrel/scripts");
  // An empty dir yields the cleaned name alone, not a rooted path.
  EXPECT_EQ(JoinPath("", "x"), "x");
}

}  // namespace
}  // namespace hivrel
