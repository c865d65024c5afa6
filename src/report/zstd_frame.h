// Thin owners of the compression library's encoder and decoder contexts, so that the library's
// headers stay inside two translation units. An Encoder or Decoder is not thread-safe: its
// owner serialises use with a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hivrel {

// Largest output any decoder produces; larger frames are refused.
inline constexpr size_t kMaxDecodedSize = 67'108'864;

struct EncoderSettings {
  int level = 3;
  int window_log = 0;     // 0: the level's own window
  std::string_view dict;  // a dictionary in the standard format, or empty
};

class Encoder {
 public:
  static Result<std::unique_ptr<Encoder>> Create(const EncoderSettings& settings);
  ~Encoder();

  // Compresses `data` into one frame with its content size and checksum; the frame is left in
  // a scratch buffer owned by the encoder, valid until the next call.
  Result<std::string_view> CompressFrame(std::string_view data);

  // A frame written in pieces (content size unknown): Begin, Write..., End. Output is appended
  // to `out`.
  Result<void> StreamWrite(std::string_view data, std::string& out);
  Result<void> StreamEnd(std::string& out);

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Decoder {
 public:
  // A decoder limited to kMaxDecodedSize, optionally loaded with a dictionary.
  static Result<std::unique_ptr<Decoder>> Create(std::string_view dict = {});
  ~Decoder();

  // Decodes exactly one frame (checksum verified when present).
  Result<std::string> DecodeFrame(std::string_view frame);

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The dictionary ID in a frame's header (0 when absent); reads the header only.
Result<uint32_t> FrameDictID(std::string_view frame);

// The ID in the header of a dictionary in the standard format.
Result<uint32_t> DictionaryID(std::string_view dict);

// A standard dictionary whose raw content is `content`, with entropy tables from `samples`,
// tuned for `level`, carrying `id`.
Result<std::string> FinalizeDictionary(std::string_view content,
                                       std::span<const std::string> samples, int level,
                                       uint32_t id);

}  // namespace hivrel
