/*
 * BufferedReader pulls chunks from a ByteSource into a fixed buffer and serves bytes between pos_
 * and end_, refilling only when they meet. BufferedWriter gathers writes until they would pass its
 * capacity.
 */
#include "wire/buffered_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace hivrel {

BufferedReader::BufferedReader(ByteSource source, size_t buffer_size)
    : source_(std::move(source)), buf_(buffer_size) {}

Result<void> BufferedReader::fill() {
  Result<size_t> n = source_(buf_.data(), buf_.size());
  if (!n) return n.error();
  // A zero-byte read becomes the EOF error. pos_ and end_ stay as they were, so the next call asks
  // the source again.
  if (*n == 0) return Error(std::string(kEndOfStream), ErrorKind::kEndOfStream);
  pos_ = 0;
  end_ = *n;
  return {};
}

Result<uint8_t> BufferedReader::ReadByte() {
  if (pos_ == end_) {
    if (Result<void> r = fill(); !r) return r.error();
  }
  return static_cast<uint8_t>(buf_[pos_++]);
}

Result<void> BufferedReader::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      Result<void> r = fill();
      if (!r) {
        // An end of stream partway through keeps its kind but says unexpected EOF, and
        // readEntryHeader passes this on for a short key.
        return r.error().Is(ErrorKind::kEndOfStream)
                   ? Error("unexpected EOF", ErrorKind::kEndOfStream)
                   : r.error();
      }
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<void> BufferedReader::ReadFull(size_t n, std::string& out) {
  size_t start = out.size();
  out.resize(start + n);
  Result<void> r = ReadFull(out.data() + start, n);
  // Drops the partly read bytes, so out is unchanged on failure.
  if (!r) out.resize(start);
  return r;
}

BufferedWriter::BufferedWriter(ByteSink sink, size_t buffer_size)
    : sink_(std::move(sink)), capacity_(buffer_size) {
  buf_.reserve(capacity_);
}

Result<void> BufferedWriter::Write(std::string_view bytes) {
  // With a capacity of 32768 and 30000 bytes buffered, writing 5000 flushes the 30000 first and
  // then buffers the 5000.
  if (buf_.size() + bytes.size() > capacity_) {
    if (Result<void> r = Flush(); !r) return r;
    // A write larger than the buffer goes straight through.
    if (bytes.size() >= capacity_) return sink_(bytes);
  }
  buf_.append(bytes);
  return {};
}

Result<void> BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  Result<void> r = sink_(buf_);
  // The buffer is cleared whatever the sink returned.
  buf_.clear();
  return r;
}

ByteSource StringSource(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  // The position lives in a shared_ptr, so every copy of the returned function advances one
  // cursor. Once the bytes are used up, it returns 0.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, take);
    *pos += take;
    return take;
  };
}

}  // namespace hivrel
