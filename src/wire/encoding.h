// The wire encodings shared by every exchange: lines, unsigned varints (LEB128, at most 10
// bytes), entry headers and the end marker. Readers take a BufferedReader and enforce the
// limits below; writers go into a BufferedWriter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_text.h"
#include "base/result.h"
#include "wire/buffered_io.h"

namespace hivrel {

inline constexpr size_t maxLineLength = 1'048'576;  // line feed included
inline constexpr size_t maxKeyLength = 256;
inline constexpr size_t maxFrameSize = 16'777'216;
inline constexpr size_t maxEntrySize = 104'857'600;
inline constexpr size_t maxVersionHosts = 20'000;
inline constexpr size_t sessionEntryBudget = 20'000;
inline constexpr uint64_t sessionBlobBudget = 536'870'912;
inline constexpr int64_t fleetBlobBudget = 268'435'456;
inline constexpr size_t kMaxVarintBytes = 10;
// Three zero varints: the header that ends an entry stream, a name answer or an upload.
inline constexpr std::string_view kEndMarker{"\0\0\0", 3};

// One line without its line feed (a carriage return stays). Error "line exceeds maximum
// length" past maxLineLength bytes; at the end of the stream, "EOF" with what was read.
Result<std::string> readLine(BufferedReader& reader, std::string* partial = nullptr);

Result<void> writeUvarint(BufferedWriter& writer, uint64_t value);
void appendUvarint(std::string& out, uint64_t value);
// Reads one varint from the stream; "varint overflows a 64-bit integer" past 10 bytes.
Result<uint64_t> readUvarint(BufferedReader& reader);

struct DecodedVarint {
  uint64_t value;
  size_t next;
};
// Decodes the varint at `index`; empty when the bytes end first or it overflows 64 bits.
std::optional<DecodedVarint> decodeUvarint(std::string_view buffer, size_t index);

struct EntryHeader {
  uint64_t length = 0;
  int64_t version = 0;
  std::string key;
  bool is_end = false;
};

// The key bytes are written only when the key is not empty.
Result<void> writeEntryHeader(BufferedWriter& writer, uint64_t length, int64_t version,
                              std::string_view key);
// Three varints and the key; all three zero is the end marker. Error "invalid entry header"
// when a limit is broken: length above maxEntrySize, version at or above 2^63, key length 0 or
// above maxKeyLength.
Result<EntryHeader> readEntryHeader(BufferedReader& reader);
inline constexpr std::string_view kInvalidEntryHeader = "invalid entry header";

// The end marker (three zero bytes), then a flush.
Result<void> endAndFlush(BufferedWriter& writer);

}  // namespace hivrel
