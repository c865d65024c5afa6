/*
 * Reads and writes lines, LEB128 varints and entry headers on top of BufferedReader and
 * BufferedWriter. The stream reader and decodeUvarint apply the same 10-byte overflow rule.
 * readEntryHeader checks its three varints against the limits before it reads any key bytes.
 */
#include "wire/encoding.h"

namespace hivrel {

Result<std::string> readLine(BufferedReader& reader, std::string* partial) {
  std::string line;
  for (;;) {
    Result<uint8_t> b = reader.ReadByte();
    if (!b) {
      // Lets the caller see what arrived before the stream ended.
      if (partial != nullptr) *partial = line;
      return b.error();
    }
    if (*b == '\n') return line;
    // The line feed counts toward maxLineLength, so at most maxLineLength - 1 content bytes are
    // kept.
    if (line.size() + 1 >= maxLineLength)
      return Error("line exceeds maximum length", ErrorKind::kInvalidInput);
    line.push_back(static_cast<char>(*b));
  }
}

void appendUvarint(std::string& out, uint64_t value) {
  // Emits seven bits per byte, low bits first, with the high bit set on all but the last byte: 300
  // gives 0xAC, then 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

Result<void> writeUvarint(BufferedWriter& writer, uint64_t value) {
  std::string bytes;
  appendUvarint(bytes, value);
  return writer.Write(bytes);
}

Result<uint64_t> readUvarint(BufferedReader& reader) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    Result<uint8_t> b = reader.ReadByte();
    if (!b) return b.error();
    // The tenth byte lands at bit 63, so only 0 or 1 still fits in 64 bits.
    if (i == kMaxVarintBytes - 1 && *b > 1)
      return Error("varint overflows a 64-bit integer", ErrorKind::kInvalidInput);
    value |= uint64_t{*b & 0x7Fu} << (7 * i);
    if (*b < 0x80) return value;
  }
  return Error("varint overflows a 64-bit integer", ErrorKind::kInvalidInput);
}

std::optional<DecodedVarint> decodeUvarint(std::string_view buffer, size_t index) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes && index + i < buffer.size(); ++i) {
    auto b = static_cast<uint8_t>(buffer[index + i]);
    if (i == kMaxVarintBytes - 1 && b > 1) return std::nullopt;
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return DecodedVarint{value, index + i + 1};
  }
  return std::nullopt;
}

Result<void> writeEntryHeader(BufferedWriter& writer, uint64_t length, int64_t version,
                              std::string_view key) {
  std::string bytes;
  appendUvarint(bytes, length);
  appendUvarint(bytes, static_cast<uint64_t>(version));
  appendUvarint(bytes, key.size());
  bytes.append(key);
  return writer.Write(bytes);
}

Result<EntryHeader> readEntryHeader(BufferedReader& reader) {
  EntryHeader h;
  Result<uint64_t> length = readUvarint(reader);
  if (!length) return length.error();
  Result<uint64_t> version = readUvarint(reader);
  if (!version) return version.error();
  Result<uint64_t> key_length = readUvarint(reader);
  if (!key_length) return key_length.error();
  // This is checked before the limits, because the end marker's key length of 0 would otherwise be
  // refused.
  if (*length == 0 && *version == 0 && *key_length == 0) {
    h.is_end = true;
    return h;
  }
  // Versions at or above 2^63 are refused, so the cast to int64_t below stays non-negative. The
  // key length is bounded before ReadFull allocates for it.
  if (*length > maxEntrySize || *version >= (uint64_t{1} << 63) || *key_length == 0 ||
      *key_length > maxKeyLength) {
    return Error(std::string(kInvalidEntryHeader), ErrorKind::kInvalidInput);
  }
  h.length = *length;
  h.version = static_cast<int64_t>(*version);
  if (Result<void> r = reader.ReadFull(*key_length, h.key); !r) return r.error();
  return h;
}

Result<void> endAndFlush(BufferedWriter& writer) {
  if (Result<void> r = writer.Write(kEndMarker); !r) return r;
  return writer.Flush();
}

}  // namespace hivrel
