// The wire readers (lines, varints, entry headers, exact reads) over a byte stream cut into
// reads of every shape and buffered in buffers of every size from one byte up. Each read is
// checked against a plain model of the encoding applied to the whole stream in memory, so a
// reader that loses, repeats or misplaces a byte at a buffer edge, or lets a limit slip, is
// caught on the read where it happens.
//
// Input: two bytes of buffer size, one byte of stream shape, one byte of read pattern, one
// byte of lengths, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire/buffered_io.h"
#include "wire/encoding.h"

namespace hivrel {
namespace {

constexpr size_t kHeaderBytes = 5;
// Enough reads for every short stream; keeps long-line inputs from running varint after varint.
constexpr int kMaxReads = 4096;

enum ShapeBits : uint8_t {
  kShortReads = 0x01,    // reads return 1 to 7 bytes, cycling
  kOneByteReads = 0x02,  // reads return one byte
  kFailAtEnd = 0x04,     // the end of the stream is a read error, not EOF
};
// Shape bytes 0xF8 and 0xFC (the latter failing at the end) put a line around maxLineLength
// after the input, read in whole buffers of at least 4 KiB. Only these two: a megabyte read a
// byte at a time costs as much as a thousand other inputs.
constexpr uint8_t kLongLine = 0xF8;
constexpr uint8_t kLongLineFailing = kLongLine | kFailAtEnd;
constexpr size_t kLongLineMinBuffer = 4096;

const Error kSourceError("fuzz source failed", ErrorKind::kIo);

ByteSource shapedSource(std::shared_ptr<const std::string> data, uint8_t shape) {
  if (shape == 0) return StringSource(*data);
  auto pos = std::make_shared<size_t>(0);
  auto calls = std::make_shared<size_t>(0);
  return [data, pos, calls, shape](char* buf, size_t n) -> Result<size_t> {
    FUZZ_CHECK(n > 0);
    if (*pos == data->size()) {
      if (shape & kFailAtEnd) return kSourceError;
      return size_t{0};
    }
    size_t take = std::min(n, data->size() - *pos);
    if (shape & kOneByteReads) {
      take = 1;
    } else if (shape & kShortReads) {
      take = std::min(take, 1 + (*calls)++ % 7);
    }
    std::memcpy(buf, data->data() + *pos, take);
    *pos += take;
    return take;
  };
}

// The model's varint: value, bytes used; nothing when the stream ends first or it overflows.
struct ModelVarint {
  uint64_t value;
  size_t size;
};
enum class ModelEnd { kNone, kEnd, kInvalid };

ModelEnd modelVarint(std::string_view s, size_t pos, ModelVarint& out) {
  unsigned __int128 value = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos + i >= s.size()) return ModelEnd::kEnd;
    auto b = static_cast<uint8_t>(s[pos + i]);
    value |= static_cast<unsigned __int128>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (value >> 64 != 0) return ModelEnd::kInvalid;
      out = {static_cast<uint64_t>(value), i + 1};
      return ModelEnd::kNone;
    }
  }
  return ModelEnd::kInvalid;
}

class Checker {
 public:
  Checker(std::string_view stream, uint8_t shape) : s_(stream), shape_(shape) {}

  // Each returns false once the reader has failed (as the model says it must).
  bool line(BufferedReader& r) {
    std::string partial = "untouched";
    Result<std::string> got = readLine(r, &partial);
    size_t nl = s_.find('\n', pos_);
    size_t content = (nl == std::string_view::npos ? s_.size() : nl) - pos_;
    if (content + 1 > maxLineLength) {
      // Refused on the byte that would make the line too long, wherever the stream ends.
      FUZZ_CHECK(!got && got.error().message() == "line exceeds maximum length");
      FUZZ_CHECK(got.error().Is(ErrorKind::kInvalidInput));
      return false;
    }
    if (nl == std::string_view::npos) {
      checkEnd(got, /*mid_read=*/false);
      FUZZ_CHECK(partial == s_.substr(pos_));
      return false;
    }
    FUZZ_CHECK(got && *got == s_.substr(pos_, content));
    FUZZ_CHECK(got->size() < maxLineLength);
    FUZZ_CHECK(partial == "untouched");
    pos_ = nl + 1;
    return true;
  }

  bool uvarint(BufferedReader& r) {
    Result<uint64_t> got = readUvarint(r);
    std::optional<DecodedVarint> decoded = decodeUvarint(s_, pos_);
    ModelVarint m{};
    ModelEnd end = modelVarint(s_, pos_, m);
    if (end == ModelEnd::kNone) {
      FUZZ_CHECK(decoded && decoded->value == m.value && decoded->next == pos_ + m.size);
      FUZZ_CHECK(got && *got == m.value);
      pos_ += m.size;
      return true;
    }
    FUZZ_CHECK(!decoded);
    if (end == ModelEnd::kEnd) {
      checkEnd(got, false);
    } else {
      FUZZ_CHECK(!got && got.error().Is(ErrorKind::kInvalidInput));
    }
    return false;
  }

  bool entryHeader(BufferedReader& r) {
    Result<EntryHeader> got = readEntryHeader(r);
    ModelVarint length{}, version{}, key_length{};
    size_t p = pos_;
    for (ModelVarint* v : {&length, &version, &key_length}) {
      ModelEnd end = modelVarint(s_, p, *v);
      if (end == ModelEnd::kEnd) {
        checkEnd(got, false);
        return false;
      }
      if (end == ModelEnd::kInvalid) {
        FUZZ_CHECK(!got && got.error().Is(ErrorKind::kInvalidInput));
        return false;
      }
      p += v->size;
    }
    if (length.value == 0 && version.value == 0 && key_length.value == 0) {
      FUZZ_CHECK(got && got->is_end && got->key.empty());
      pos_ = p;
      return true;
    }
    if (length.value > maxEntrySize || version.value >= (uint64_t{1} << 63) ||
        key_length.value == 0 || key_length.value > maxKeyLength) {
      FUZZ_CHECK(!got && got.error().message() == kInvalidEntryHeader);
      FUZZ_CHECK(got.error().Is(ErrorKind::kInvalidInput));
      return false;
    }
    if (s_.size() - p < key_length.value) {
      checkEnd(got, true);
      return false;
    }
    FUZZ_CHECK(got && !got->is_end);
    FUZZ_CHECK(got->length == length.value && got->length <= maxEntrySize);
    FUZZ_CHECK(got->version >= 0 && static_cast<uint64_t>(got->version) == version.value);
    FUZZ_CHECK(got->key == s_.substr(p, key_length.value));
    FUZZ_CHECK(!got->key.empty() && got->key.size() <= maxKeyLength);
    pos_ = p + key_length.value;
    return true;
  }

  bool full(BufferedReader& r, size_t n) {
    std::string out = "prefix";
    Result<void> got = r.ReadFull(n, out);
    if (s_.size() - pos_ < n) {
      checkEnd(got, n > 0);
      FUZZ_CHECK(out == "prefix");  // a failed read appends nothing
      return false;
    }
    FUZZ_CHECK(got && out == "prefix" + std::string(s_.substr(pos_, n)));
    pos_ += n;
    return true;
  }

 private:
  // The stream ran out: EOF from the readers (or the source's own error, passed through).
  template <typename R>
  void checkEnd(const R& got, bool mid_read) {
    FUZZ_CHECK(!got);
    if (shape_ & kFailAtEnd) {
      FUZZ_CHECK(got.error() == kSourceError);
    } else {
      FUZZ_CHECK(got.error().Is(ErrorKind::kEndOfStream));
      if (mid_read) FUZZ_CHECK(got.error().message() == "unexpected EOF");
    }
  }

  std::string_view s_;
  uint8_t shape_;
  size_t pos_ = 0;
};

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  if (size < kHeaderBytes) return 0;
  size_t buffer_size = 1 + (data[0] | size_t{data[1]} << 8);
  uint8_t shape = data[2];
  uint8_t pattern = data[3];
  uint8_t lengths = data[4];
  auto stream = std::make_shared<std::string>(reinterpret_cast<const char*>(data) + kHeaderBytes,
                                              size - kHeaderBytes);
  if (shape == kLongLine || shape == kLongLineFailing) {
    // A line whose length straddles the limit: one short, exactly at it, or past it.
    stream->append(maxLineLength - 3 + lengths % 5, 'x');
    stream->append("\n");
    stream->append(reinterpret_cast<const char*>(data) + kHeaderBytes, size - kHeaderBytes);
    shape &= kFailAtEnd;
    buffer_size = std::max(buffer_size, kLongLineMinBuffer);
  }
  shape &= kShortReads | kOneByteReads | kFailAtEnd;

  BufferedReader reader(shapedSource(stream, shape), buffer_size);
  Checker check(*stream, shape);
  for (int i = 0; i < kMaxReads; ++i) {
    bool ok = false;
    switch ((pattern >> (2 * (i % 4))) & 3) {
      case 0:
        ok = check.line(reader);
        break;
      case 1:
        ok = check.uvarint(reader);
        break;
      case 2:
        ok = check.entryHeader(reader);
        break;
      case 3:
        ok = check.full(reader, (lengths >> 4) * (i % 3));
        break;
    }
    if (!ok) break;
  }
  return 0;
}
