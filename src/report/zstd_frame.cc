/*
 * Wraps zstd contexts for one-frame and streamed compression and for bounded decoding. An Encoder
 * is set up once with a level or dictionary, an optional window size and checksums on. It then
 * either compresses whole inputs into its scratch buffer or appends a streamed frame to a caller's
 * string through StreamWrite calls and a final StreamEnd. A Decoder accepts exactly one complete
 * frame and never produces more than kMaxDecodedSize bytes. The free functions read dictionary IDs
 * and build standard dictionaries from raw content and samples.
 */
#include "report/zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zdict.h>
#include <zstd.h>

#include <vector>

namespace hivrel {
namespace {

// Decoders accept windows up to the output limit, so a frame may not make them allocate more.
constexpr int kMaxWindowLog = 26;
// 1 << 26 is 67,108,864, so the window cap and the output cap agree.
static_assert(size_t{1} << kMaxWindowLog == kMaxDecodedSize);

Error zstdError(size_t code) { return Error(ZSTD_getErrorName(code)); }

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct CDictDeleter {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct DDictDeleter {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

}  // namespace

struct Encoder::State {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
  std::unique_ptr<ZSTD_CDict, CDictDeleter> cdict;
  std::string scratch;
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::~Encoder() = default;

Result<std::unique_ptr<Encoder>> Encoder::Create(const EncoderSettings& settings) {
  auto state = std::make_unique<State>();
  state->cctx.reset(ZSTD_createCCtx());
  if (!state->cctx) return Error("out of memory");
  ZSTD_CCtx* c = state->cctx.get();
  if (!settings.dict.empty()) {
    state->cdict.reset(
        ZSTD_createCDict(settings.dict.data(), settings.dict.size(), settings.level));
    if (!state->cdict) return Error("cannot load dictionary");
    // With a dictionary, the level is the one baked into the CDict, and no compression level is
    // set on the context.
    if (size_t r = ZSTD_CCtx_refCDict(c, state->cdict.get()); ZSTD_isError(r)) return zstdError(r);
  } else if (size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.level);
             ZSTD_isError(r)) {
    return zstdError(r);
  }
  if (size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1); ZSTD_isError(r))
    return zstdError(r);
  // A window_log of 0 leaves the window the level picks.
  if (settings.window_log != 0) {
    if (size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, settings.window_log);
        ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  return std::unique_ptr<Encoder>(new Encoder(std::move(state)));
}

Result<std::string_view> Encoder::CompressFrame(std::string_view data) {
  std::string& scratch = state_->scratch;
  // Sizing to the compress bound lets a single ZSTD_compress2 call always fit. The returned view
  // points into scratch, so the next call overwrites it.
  scratch.resize(ZSTD_compressBound(data.size()));
  size_t n =
      ZSTD_compress2(state_->cctx.get(), scratch.data(), scratch.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return zstdError(n);
  return std::string_view(scratch.data(), n);
}

Result<void> Encoder::StreamWrite(std::string_view data, std::string& out) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Each pass adds one stream-sized chunk to out, and the resize after the call trims out back to
  // the bytes actually written. This happens before the error check, so out never keeps unwritten
  // tail bytes.
  while (in.pos < in.size) {
    size_t start = out.size();
    out.resize(start + ZSTD_CStreamOutSize());
    ZSTD_outBuffer o{out.data() + start, out.size() - start, 0};
    size_t r = ZSTD_compressStream2(state_->cctx.get(), &o, &in, ZSTD_e_continue);
    out.resize(start + o.pos);
    if (ZSTD_isError(r)) return zstdError(r);
  }
  return {};
}

Result<void> Encoder::StreamEnd(std::string& out) {
  ZSTD_inBuffer in{nullptr, 0, 0};
  // remaining starts at 1 only to enter the loop. zstd returns the number of bytes still to flush
  // and 0 once the frame is closed.
  for (size_t remaining = 1; remaining != 0;) {
    size_t start = out.size();
    out.resize(start + ZSTD_CStreamOutSize());
    ZSTD_outBuffer o{out.data() + start, out.size() - start, 0};
    remaining = ZSTD_compressStream2(state_->cctx.get(), &o, &in, ZSTD_e_end);
    out.resize(start + o.pos);
    if (ZSTD_isError(remaining)) return zstdError(remaining);
  }
  return {};
}

struct Decoder::State {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
  std::unique_ptr<ZSTD_DDict, DDictDeleter> ddict;
};

Decoder::Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decoder::~Decoder() = default;

Result<std::unique_ptr<Decoder>> Decoder::Create(std::string_view dict) {
  auto state = std::make_unique<State>();
  state->dctx.reset(ZSTD_createDCtx());
  if (!state->dctx) return Error("out of memory");
  if (size_t r = ZSTD_DCtx_setParameter(state->dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
      ZSTD_isError(r)) {
    return zstdError(r);
  }
  if (!dict.empty()) {
    state->ddict.reset(ZSTD_createDDict(dict.data(), dict.size()));
    if (!state->ddict) return Error("cannot load dictionary");
    if (size_t r = ZSTD_DCtx_refDDict(state->dctx.get(), state->ddict.get()); ZSTD_isError(r)) {
      return zstdError(r);
    }
  }
  return std::unique_ptr<Decoder>(new Decoder(std::move(state)));
}

Result<std::string> Decoder::DecodeFrame(std::string_view frame) {
  ZSTD_frameHeader header;
  size_t r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
  if (ZSTD_isError(r)) return zstdError(r);
  // A nonzero r means more bytes are needed to read the header. Skippable frames are refused as
  // well.
  if (r != 0 || header.frameType != ZSTD_frame) return Error("not a complete zstd frame header");
  size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) return zstdError(frame_size);
  // Trailing bytes, such as a second frame, are refused, so the input must be exactly one frame.
  if (frame_size != frame.size()) return Error("unexpected data after the zstd frame");

  ZSTD_DCtx* d = state_->dctx.get();
  std::string out;
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The stated size is checked before any allocation, so a header cannot make the decoder
    // reserve more than the limit.
    if (header.frameContentSize > kMaxDecodedSize) {
      return Error("frame content size " + std::to_string(header.frameContentSize) +
                   " exceeds the decode limit of " + std::to_string(kMaxDecodedSize) + " bytes");
    }
    out.resize(header.frameContentSize);
    size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return zstdError(n);
    // A shorter result than the header states counts as an error rather than as a short string.
    if (n != out.size()) return Error("frame decoded to fewer bytes than its header states");
    return out;
  }

  // No size in the header: decode in steps, growing the output only as data arrives.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // The first buffer is four times the frame, at least 64 KiB, and never above limit+1. A 10 KiB
  // frame starts at 64 KiB, and a 1 MiB frame starts at 4 MiB.
  out.resize(std::min(kMaxDecodedSize + 1, std::max<size_t>(frame.size() * 4, 64 * 1024)));
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    size_t left = ZSTD_decompressStream(d, &o, &in);
    produced = o.pos;
    if (ZSTD_isError(left)) return zstdError(left);
    // The buffer can hold limit+1 bytes, so producing that extra byte is how an oversized frame is
    // caught.
    if (produced > kMaxDecodedSize) {
      return Error("frame decodes to more than the decode limit of " +
                   std::to_string(kMaxDecodedSize) + " bytes");
    }
    if (left == 0) break;
    // A full buffer doubles, capped at limit+1. If the buffer is not full, the input is used up
    // and the frame is not finished, then the frame is truncated.
    if (produced == out.size()) {
      out.resize(std::min(kMaxDecodedSize + 1, out.size() * 2));
    } else if (in.pos == in.size) {
      return Error("truncated zstd frame");
    }
  }
  out.resize(produced);
  return out;
}

Result<uint32_t> FrameDictID(std::string_view frame) {
  ZSTD_frameHeader header;
  size_t r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
  if (ZSTD_isError(r)) return zstdError(r);
  if (r != 0 || header.frameType != ZSTD_frame) return Error("not a complete zstd frame header");
  // dictID is 0 when the frame names no dictionary.
  return header.dictID;
}

Result<uint32_t> DictionaryID(std::string_view dict) {
  constexpr uint32_t kDictMagic = 0xEC30A437;
  // Eight bytes cover the 4-byte magic and the 4-byte ID.
  if (dict.size() < 8) return Error("dictionary too short");
  // The magic is read little-endian. The top byte is widened to uint32_t before the shift by 24.
  uint32_t magic = static_cast<uint8_t>(dict[0]) | static_cast<uint8_t>(dict[1]) << 8 |
                   static_cast<uint8_t>(dict[2]) << 16 |
                   uint32_t{static_cast<uint8_t>(dict[3])} << 24;
  if (magic != kDictMagic) return Error("not a zstd dictionary");
  return ZSTD_getDictID_fromDict(dict.data(), dict.size());
}

Result<std::string> FinalizeDictionary(std::string_view content,
                                       std::span<const std::string> samples, int level,
                                       uint32_t id) {
  std::string flat;
  std::vector<size_t> sizes;
  // ZDICT takes the samples as one contiguous buffer plus an array of their sizes, so they are
  // flattened here in order.
  for (const std::string& s : samples) {
    flat.append(s);
    sizes.push_back(s.size());
  }
  // Room for the header and entropy tables in front of the whole content, so none is cut.
  std::string dict(content.size() + 16384, '\0');
  ZDICT_params_t params{};
  params.compressionLevel = level;
  params.dictID = id;
  size_t n = ZDICT_finalizeDictionary(dict.data(), dict.size(), content.data(), content.size(),
                                      flat.data(), sizes.data(),
                                      static_cast<unsigned>(sizes.size()), params);
  if (ZDICT_isError(n)) return Error(ZDICT_getErrorName(n));
  // n is the dictionary's real size, which is smaller than the room reserved above.
  dict.resize(n);
  return dict;
}

}  // namespace hivrel
