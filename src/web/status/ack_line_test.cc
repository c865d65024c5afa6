/*
 * Checks the acknowledgement record's JSON form: members in a fixed order with "deleted" written
 * only when set, round trips through escaped quotes and backslashes, invalid UTF-8 replaced, and
 * refusal of text that is not such an object or holds a member of the wrong type.
 */
#include "web/status/ack_line.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(AckLineTest, WritesMembersInOrderAndDeletedOnlyWhenSet) {
  AckLine a{"web1", "disk", "node7", 1700000000, "TICKET-12", false};
  EXPECT_EQ(EncodeAckLine(a),
            R"({"host":"web1","test":"disk","by":"node7","at":1700000000,"comment":"TICKET-12"})");
  a.Comment.clear();
  a.Deleted = true;
  EXPECT_EQ(
      EncodeAckLine(a),
      R"({"host":"web1","test":"disk","by":"node7","at":1700000000,"comment":"","deleted":true})");
}

TEST(AckLineTest, ReadsBackWhatItWritesAndIgnoresUnknownMembers) {
  AckLine a{"db \"1\"", "t", "n", -5, "a\\b", true};
  EXPECT_EQ(DecodeAckLine(EncodeAckLine(a)), a);
  // Members missing from the text keep the record's defaults, and the unknown array member is
  // skipped whole.
  EXPECT_EQ(DecodeAckLine(R"({"extra":[1,2],"host":"h","at":3})"),
            (AckLine{"h", "", "", 3, "", false}));
}

TEST(AckLineTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  AckLine a{"h", "t", "n", 1, "bad\xff", false};
  std::optional<AckLine> back = DecodeAckLine(EncodeAckLine(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Comment, "bad\xef\xbf\xbd");
}

TEST(AckLineTest, RefusesWhatIsNotSuchAnObject) {
  // A fractional "at" is refused, as are a string "at" or "deleted" and a numeric "host".
  for (const char* text : {"", "{", "[]", "null", R"({"host":1})", R"({"at":"1"})",
                           R"({"deleted":"yes"})", R"({"at":1.5})"}) {
    EXPECT_FALSE(DecodeAckLine(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace hivrel
