// Buffered reading and writing over any byte source or sink, so that every wire reader is a
// plain function of bytes and limits (sockets, test strings and fuzzers alike). Both buffers
// hold 32 KiB; nothing reaches the sink until Flush.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hivrel {

inline constexpr size_t kIoBufferSize = 32768;
inline constexpr std::string_view kEndOfStream = "EOF";

// Reads up to `n` bytes into `buf`; 0 means the end of the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes all of `bytes` or fails.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource source, size_t buffer_size = kIoBufferSize);

  // One byte; the error "EOF" at the end of the stream.
  Result<uint8_t> ReadByte();
  // Exactly `n` bytes appended to `out`; a short stream gives "unexpected EOF".
  Result<void> ReadFull(size_t n, std::string& out);
  Result<void> ReadFull(char* out, size_t n);

 private:
  Result<void> fill();

  ByteSource source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink sink, size_t buffer_size = kIoBufferSize);

  Result<void> Write(std::string_view bytes);
  Result<void> Flush();
  size_t Buffered() const { return buf_.size(); }

 private:
  ByteSink sink_;
  size_t capacity_;
  std::string buf_;
};

// A source over fixed bytes, for tests and fuzzing.
ByteSource StringSource(std::string bytes);

}  // namespace hivrel
