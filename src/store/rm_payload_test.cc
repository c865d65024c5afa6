/*
 * Pins the exact bytes the encoder writes, including escaping and the optional "deleted" member.
 * Also checks that decoding accepts members in any order and refuses anything that is not a
 * well-typed object.
 */
#include "store/rm_payload.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

TEST(RmPayloadTest, ExactBytes) {
  EXPECT_EQ(EncodeRmPayload({"web01", "seed", 1800000000, "", false}),
            R"({"host":"web01","by":"seed","at":1800000000,"comment":""})");
  EXPECT_EQ(EncodeRmPayload({"web01", "auto", 5, "a \"b\"", true}),
            R"({"host":"web01","by":"auto","at":5,"comment":"a \"b\"","deleted":true})");
  // The invalid byte 0xff comes out as the UTF-8 replacement character EF BF BD.
  EXPECT_EQ(EncodeRmPayload({"bad\xff", "x", 1, "", false}),
            "{\"host\":\"bad\xef\xbf\xbd\",\"by\":\"x\",\"at\":1,\"comment\":\"\"}");
}

TEST(RmPayloadTest, DecodeIgnoresUnknownMembers) {
  // The members are in a different order and include an unknown "extra" array, yet they decode to
  // the same record.
  std::optional<RmPayload> p =
      DecodeRmPayload(R"({"at":7,"host":"h","extra":[1],"deleted":true,"by":"b","comment":"c"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (RmPayload{"h", "b", 7, "c", true}));
  EXPECT_FALSE(DecodeRmPayload("not json"));
  EXPECT_FALSE(DecodeRmPayload("[]"));
  EXPECT_FALSE(DecodeRmPayload(R"({"at":"soon"})"));
  // Decoding the encoder's output gives back an equal record.
  EXPECT_EQ(DecodeRmPayload(EncodeRmPayload({"a", "b", 3, "c", false})),
            (RmPayload{"a", "b", 3, "c", false}));
}

}  // namespace
}  // namespace hivrel
