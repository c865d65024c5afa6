/*
 * Checks that Result holds either a value or an Error, including move-only values, converted
 * strings and the void form.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hivrel {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Error("odd");
  return n / 2;
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  Result<int> bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, MoveOnlyAndTextValues) {
  Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  ASSERT_TRUE(p);
  // value() on an rvalue Result moves the pointer out, since a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 7);
  Result<std::string> text = "abc";
  EXPECT_EQ(*text, "abc");
  // A default Result<void> is a success.
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = Error("no");
  EXPECT_EQ(failed.error().message(), "no");
}

}  // namespace
}  // namespace hivrel
