/*
 * Tests the wire encodings by round-tripping through BufferedWriter and through readers built on
 * StringSource. Each limit is checked at its boundary, along with the exact error messages callers
 * see.
 */
#include "wire/encoding.h"

#include <gtest/gtest.h>

namespace hivrel {
namespace {

BufferedReader readerOf(std::string bytes) {
  return BufferedReader(StringSource(std::move(bytes)));
}

TEST(EncodingTest, Lines) {
  BufferedReader r = readerOf("name\r\nsecond\n\npartial");
  EXPECT_EQ(*readLine(r), "name\r");
  EXPECT_EQ(*readLine(r), "second");
  EXPECT_EQ(*readLine(r), "");
  std::string partial;
  Result<std::string> last = readLine(r, &partial);
  EXPECT_EQ(last.error().message(), "EOF");
  EXPECT_EQ(partial, "partial");

  // The longest line accepted is maxLineLength - 1 content bytes plus the line feed; one more byte
  // is refused.
  std::string longest(maxLineLength - 1, 'x');
  BufferedReader ok = readerOf(longest + "\n");
  EXPECT_EQ(readLine(ok)->size(), maxLineLength - 1);
  BufferedReader too_long = readerOf(longest + "x\n");
  EXPECT_EQ(readLine(too_long).error().message(), "line exceeds maximum length");
}

TEST(EncodingTest, Varints) {
  // Each value is paired with its exact encoding: 127 is the largest one-byte varint, 128 the
  // first two-byte one, and UINT64_MAX needs all ten bytes.
  struct Case {
    uint64_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendUvarint(out, c.value);
    EXPECT_EQ(out, c.bytes);
    // The leading byte and the trailing bytes check that decoding starts at index and that next
    // points just past the varint.
    std::optional<DecodedVarint> d = decodeUvarint("z" + c.bytes + "tail", 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->next, 1 + c.bytes.size());
    BufferedReader r = readerOf(c.bytes);
    EXPECT_EQ(*readUvarint(r), c.value);
  }
  // A tenth byte of 2 would set bit 64, so both decoders refuse it.
  std::string overflow = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  EXPECT_FALSE(decodeUvarint(overflow, 0));
  BufferedReader r = readerOf(overflow);
  EXPECT_EQ(readUvarint(r).error().message(), "varint overflows a 64-bit integer");
  EXPECT_FALSE(decodeUvarint("\x80\x80", 0));  // ends inside the varint
  // After ten continuation bytes, decoding gives up without reaching the terminator.
  EXPECT_FALSE(decodeUvarint(std::string(11, '\x80') + "\x01", 0));
  // A lone continuation byte runs out of input, and the plain EOF error passes through unchanged.
  BufferedReader truncated = readerOf("\x80");
  EXPECT_EQ(readUvarint(truncated).error().message(), "EOF");
}

TEST(EncodingTest, EntryHeaders) {
  std::string wire;
  // The sink appends everything it receives to wire, so the written bytes can be read back.
  BufferedWriter w([&wire](std::string_view b) -> Result<void> {
    wire.append(b);
    return {};
  });
  ASSERT_TRUE(writeEntryHeader(w, 1234, 1800000000, "web01"));
  ASSERT_TRUE(endAndFlush(w));
  BufferedReader r = readerOf(wire);
  Result<EntryHeader> h = readEntryHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 1234u);
  EXPECT_EQ(h->version, 1800000000);
  EXPECT_EQ(h->key, "web01");
  EXPECT_FALSE(h->is_end);
  EXPECT_TRUE(readEntryHeader(r)->is_end);

  // Builds headers from raw varints, so lengths that break the limits or disagree with the key can
  // be encoded.
  auto header = [](uint64_t length, uint64_t version, uint64_t key_length, std::string key) {
    std::string b;
    appendUvarint(b, length);
    appendUvarint(b, version);
    appendUvarint(b, key_length);
    return b + key;
  };
  // Each limit is tested on both sides of its boundary. A zero key length is refused unless all
  // three fields are zero.
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {header(maxEntrySize, 1, 1, "k"), true},
      {header(maxEntrySize + 1, 1, 1, "k"), false},
      {header(1, (uint64_t{1} << 63) - 1, 1, "k"), true},
      {header(1, uint64_t{1} << 63, 1, "k"), false},
      {header(1, 1, 0, ""), false},
      {header(0, 1, 0, ""), false},
      {header(1, 1, maxKeyLength, std::string(maxKeyLength, 'k')), true},
      {header(1, 1, maxKeyLength + 1, std::string(maxKeyLength + 1, 'k')), false},
  };
  for (const Case& c : cases) {
    BufferedReader cr = readerOf(c.bytes);
    Result<EntryHeader> got = readEntryHeader(cr);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "invalid entry header");
    }
  }
  // Declares five key bytes but supplies two, so ReadFull's end of stream becomes unexpected EOF.
  BufferedReader short_key = readerOf(header(1, 1, 5, "ab"));
  EXPECT_EQ(readEntryHeader(short_key).error().message(), "unexpected EOF");
}

TEST(EncodingTest, IPLiterals) {
  for (const char* ip : {"10.0.0.1", "::1", "fe80::1"}) EXPECT_TRUE(isIPLiteral(ip)) << ip;
  for (const char* name : {"web01", "", "10.0.0", "fe80::1%eth0"})
    EXPECT_FALSE(isIPLiteral(name)) << name;
}

}  // namespace
}  // namespace hivrel
