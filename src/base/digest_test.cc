#include "base/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace hivrel {
namespace {

std::string Hex(std::string_view bytes) { return HexEncode(bytes); }

std::string Mac(std::string_view key, std::string_view data) {
  std::string tag;
  Sum(tag, key, {data});
  return Hex(tag);
}

TEST(DigestTest, Sha256KnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The HMAC-SHA256 cases of RFC 4231 (case 5, a truncated tag, has no counterpart here). The
// keys alternate, so the per-thread keyed state must be replaced each time.
TEST(DigestTest, HmacRfc4231Vectors) {
  std::string counting_key;
  for (char c = 1; c <= 25; ++c) counting_key.push_back(c);
  const std::string big_key(131, '\xaa');
  struct Case {
    std::string key, data, tag;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting_key, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(Mac(c.key, c.data), c.tag) << c.data;
  }
}

TEST(DigestTest, SumHashesThePartsAsOneMessageAndAppends) {
  std::string tag = "prefix";
  Sum(tag, "Jefe", {"what do ", "", "ya want ", "for nothing?"});
  EXPECT_EQ(tag.substr(0, 6), "prefix");
  EXPECT_EQ(Hex(tag.substr(6)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DigestTest, EachThreadKeysItsOwnState) {
  std::string other;
  // This thread keeps "Jefe" keyed while another thread signs with a different key.
  EXPECT_EQ(Mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::thread([&] { other = Mac(std::string(20, '\x0b'), "Hi There"); }).join();
  EXPECT_EQ(other, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Output of an `openssl dgst` run over `path`: the hex digest, or "" when the tool failed.
std::string OpensslDigest(const std::string& options, const std::string& path) {
  std::string command = "openssl dgst -sha256 -r " + options + " '" + path + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  return out.substr(0, out.find(' '));
}

// An implementation apart from ours, over the lengths where padding changes (around the
// 55/56-byte length field and the 64-byte block) and with a key of exactly one block, the
// shape of the network key.
TEST(DigestTest, AgreesWithTheOpensslCommand) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string path = ::testing::TempDir() + "/digest_test_message";
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
    std::string message;
    for (size_t i = 0; i < length; ++i) message.push_back(static_cast<char>((i * 131 + 7) % 256));
    std::ofstream(path, std::ios::binary) << message;
    EXPECT_EQ(HexEncode(Sha256(message)), OpensslDigest("", path)) << "length " << length;
    EXPECT_EQ(Mac(key, message), OpensslDigest("-mac HMAC -macopt key:" + key, path))
        << "length " << length;
  }
  std::remove(path.c_str());
}

TEST(DigestTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual(std::string(32, '\0') + "x", std::string(32, '\0') + "y"));
}

}  // namespace
}  // namespace hivrel
