#include "base/digest.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string tag;
  Sum(tag, "Jefe", {"what do ya want ", "for nothing?"});  // RFC 4231 case 2, in two parts
  EXPECT_EQ(HexEncode(tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::string appended = "prefix";
  Sum(appended, "Jefe", {"what do ya want for nothing?"});
  EXPECT_EQ(appended.substr(6), tag);
}

TEST(DigestTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace hivrel
