/*
 * Checks binsign against an independently computed signature, shows Verify returning the
 * executable part (including an empty one), and lists data that Verify must refuse.
 */
#include "upkeep/binsign.h"

#include <gtest/gtest.h>

namespace hivrel::binsign {
namespace {

// Any 64-character key text: the binary key is always the one given.
const std::string kKey = "723729b7d6c7d25130806a2f689973859c1f329d8d31ae259dd7751fe655cf99";

TEST(BinsignTest, MacIsHmacOverDecimalVersionAndDigest) {
  // HMAC-SHA256(key, "1700000123" + SHA-256("abc")), computed independently.
  const std::string expected = "ddac06022d4443f09f0bc244859dbe672fcbf3c05feab2a471c723720e392bcf";
  EXPECT_EQ(HexEncode(mac(kKey, 1700000123, "abc")), expected);
  // macHash over the content's digest must give the same bytes as mac over the content itself.
  EXPECT_EQ(HexEncode(macHash(kKey, 1700000123, Sha256("abc"))), expected);
}

TEST(BinsignTest, VerifyReturnsTheExecutableBytes) {
  const std::string content = "the executable";
  const std::string data = content + mac(kKey, 42, content);
  std::optional<std::string_view> rest = Verify(kKey, 42, data);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, content);

  // Empty executable: the data is the signature alone.
  std::optional<std::string_view> empty = Verify(kKey, 7, mac(kKey, 7, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(BinsignTest, VerifyRefusesWhatWasNotSignedForThisVersionAndKey) {
  const std::string content = "the executable";
  const std::string data = content + mac(kKey, 42, content);
  std::string flipped_body = data;
  // One flipped bit in the first content byte, or separately in the last signature byte, must each
  // break verification.
  flipped_body[0] ^= 1;
  std::string flipped_sig = data;
  flipped_sig.back() ^= 1;
  struct Case {
    const char* what;
    std::string key;
    int64_t version;
    std::string data;
  } cases[] = {
      {"relabelled with another version", kKey, 43, data},
      {"negative of the version", kKey, -42, data},
      {"another key", std::string(64, 'b'), 42, data},
      {"body changed", kKey, 42, flipped_body},
      {"signature changed", kKey, 42, flipped_sig},
      {"signature cut short", kKey, 42, data.substr(0, data.size() - 1)},
      {"shorter than a signature", kKey, 42, std::string(31, 'x')},
      {"empty", kKey, 42, ""},
  };
  // Cutting one byte shifts the 32-byte window so that it takes in the last content byte; 31 bytes
  // or none fail the length check before any signature is computed.
  for (const Case& c : cases) {
    EXPECT_FALSE(Verify(c.key, c.version, c.data).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace hivrel::binsign
