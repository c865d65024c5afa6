/*
 * Compresses and signs blobs, and verifies and decompresses them. A blob is a zstd frame followed
 * by a kTagSize tag that Sum computes over the frame with the network key: withTagRoom copies a
 * frame into a blob with room for the tag, and sign fills that room. Encoders and decoders are
 * created on first use, each under its own mutex, and kept. On the way in the tag is checked
 * first; then the frame's dictionary id picks the decoder: id 0 goes to a fixed decoder (ingest_
 * or portal_), any other id goes to a held dictionary codec found under a reader lock.
 */
#include "report/codec.h"

#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "base/log.h"
#include "config/settings.h"
#include "report/zstd_frame.h"

namespace hivrel {

namespace {

// The frame copied out of an encoder's scratch buffer into a blob with room for the tag.
Zblob withTagRoom(std::string_view frame) {
  // Callers keep frames below the blob limit: reports are far smaller, uploads are checked.
  if (frame.size() > kMaxZblobSize - kTagSize) std::abort();
  // The last kTagSize bytes stay unset until sign writes the tag into them.
  Zblob z = Zblob::Uninitialized(frame.size() + kTagSize);
  std::memcpy(z.MutableData(), frame.data(), frame.size());
  return z;
}

// Upload frames (executables) are larger than reports; a bigger window pays off there.
constexpr int kUploadWindowLog = 23;
// A window log of 16 (a 64 KiB window) is used for the egress encoder when the settings ask for
// minimal memory.
constexpr int kMinimalWindowLog = 16;
constexpr size_t kUploadReadChunk = 64 * 1024;

// On failure Err gets a message with the encoder's name.
std::unique_ptr<Encoder> mustCreateEncoder(const char* name, const EncoderSettings& settings) {
  Result<std::unique_ptr<Encoder>> enc = Encoder::Create(settings);
  if (!enc) Err({"zstd ", name, " encoder init failed: ", enc.error()});
  return std::move(*enc);
}

}  // namespace

Codec::Codec(std::string network_key, const Settings& settings)
    : key_(std::move(network_key)), settings_(settings) {}

Codec::~Codec() = default;

Codec::FixedDecoder::FixedDecoder(const char* n) : name(n) {}
Codec::FixedDecoder::~FixedDecoder() = default;

// The blob must already end with kTagSize bytes of tag room; the tag is computed over everything
// before them and its first kTagSize bytes are written there.
Zblob Codec::sign(Zblob unsigned_blob) const {
  std::string_view frame = unsigned_blob.Bytes().substr(0, unsigned_blob.size() - kTagSize);
  std::string tag;
  Sum(tag, key_, {frame});
  std::memcpy(unsigned_blob.MutableData() + frame.size(), tag.data(), kTagSize);
  return unsigned_blob;
}

// The encoder is built on the first call, and the memory setting read then holds for every later
// call. The lock is held through withTagRoom because *out points into the encoder's scratch
// buffer, which the next call overwrites; signing is done outside the lock.
Zblob Codec::Compress(std::string_view data) {
  Zblob frame;
  {
    MutexLock lock(egress_mu_);
    if (!egress_) {
      egress_ = settings_.MinimalMemory()
                    ? mustCreateEncoder("egress-default", {kDefaultLevel, kMinimalWindowLog, {}})
                    : mustCreateEncoder("egress-best", {kBestLevel, 0, {}});
    }
    Result<std::string_view> out = egress_->CompressFrame(data);
    if (!out) Err({"zstd egress compression failed: ", out.error()});  // only on memory exhaustion
    frame = withTagRoom(*out);
  }
  return sign(std::move(frame));
}

Zblob Codec::CompressReport(std::string_view data) {
  // The dictionary path is taken only when the environment enables it and memory is not minimal;
  // while egress_dict_ is unset the frame stays empty and the plain Compress path is used.
  if (dictEncodeEnabled() && !settings_.MinimalMemory()) {
    Zblob frame;
    {
      MutexLock lock(dict_mu_);
      if (egress_dict_) {
        Result<std::string_view> out = egress_dict_->CompressFrame(data);
        if (!out) Err({"zstd egress-dict compression failed: ", out.error()});
        frame = withTagRoom(*out);
      }
    }
    if (!frame.empty()) return sign(std::move(frame));
  }
  return Compress(data);
}

// The tag is compared in constant time; a blob shorter than a tag never verifies.
bool Codec::Verify(std::string_view z) const {
  if (z.size() < kTagSize) return false;
  std::string_view frame = z.substr(0, z.size() - kTagSize);
  std::string tag;
  Sum(tag, key_, {frame});
  return ConstantTimeEqual(tag, z.substr(z.size() - kTagSize));
}

Result<std::string> Codec::decodeRouted(FixedDecoder& fixed, std::string_view frame) {
  Result<uint32_t> dict_id = FrameDictID(frame);
  if (!dict_id) return dict_id.error();
  // Dictionary id 0 marks a frame compressed without a dictionary.
  if (*dict_id == 0) {
    MutexLock lock(fixed.mu);
    if (!fixed.dec) {
      Result<std::unique_ptr<Decoder>> dec = Decoder::Create();
      if (!dec) Err({"zstd ", fixed.name, " decoder init failed: ", dec.error()});
      fixed.dec = std::move(*dec);
    }
    return fixed.dec->DecodeFrame(frame);
  }
  // The shared_ptr is copied under the reader lock, so the codec stays alive for this decode even
  // if it is removed from held_; the decode itself runs under the codec's own mutex.
  std::shared_ptr<DictCodec> held;
  {
    ReaderLock lock(registry_mu_);
    auto it = held_.find(*dict_id);
    if (it != held_.end()) held = it->second;
  }
  // A kMissing error, which decompressWith does not log.
  if (!held) return Error(std::string(kUnknownDictionary), ErrorKind::kMissing);
  MutexLock lock(held->mu);
  return held->dec->DecodeFrame(frame);
}

Result<std::string> Codec::decompressWith(FixedDecoder& fixed, std::string_view z) {
  if (z.empty()) return Error("empty blob");
  // The tag is checked before any decoding, so a blob that fails the check never reaches a
  // decoder.
  if (!Verify(z)) {
    msgLine({"Error decompressing blob"});
    return Error("blob signature mismatch");
  }
  Result<std::string> out = decodeRouted(fixed, z.substr(0, z.size() - kTagSize));
  if (!out && !out.error().Is(ErrorKind::kMissing)) {
    msgLine({"Error decoding verified blob: ", out.error()});
  }
  return out;
}

std::string Codec::Decompress(std::string_view z) {
  // Any error becomes an empty string, the same result as a blob that decodes to nothing.
  return decompressWith(ingest_, z).value_or("");
}

// Uses the separate portal_ decoder, so web decodes do not wait on ingest_'s lock.
std::string Codec::DecompressWeb(std::string_view z) {
  return decompressWith(portal_, z).value_or("");
}

Result<std::string> Codec::DecompressLogged(std::string_view z) {
  return decompressWith(ingest_, z);
}

Result<std::string> Codec::ProbeErr(std::string_view z) {
  if (z.size() < kTagSize) return Error("blob shorter than signature");
  if (!Verify(z)) return Error("blob signature mismatch");
  return DecodeVerified(z);
}

// Re-encodes a dictionary-compressed blob without a dictionary. Returns nullopt for a short blob,
// an unreadable or zero dictionary id, or a blob that fails the tag check or decoding; Compress
// always uses the dictionary-free egress encoder.
std::optional<Zblob> Codec::WithoutDictionary(std::string_view z) {
  if (z.size() < kTagSize) return std::nullopt;
  Result<uint32_t> dict_id = FrameDictID(z.substr(0, z.size() - kTagSize));
  if (!dict_id || *dict_id == 0) return std::nullopt;
  Result<std::string> text = ProbeErr(z);
  if (!text) return std::nullopt;
  return Compress(*text);
}

// Does not check the tag; only the length is checked before decoding through ingest_.
Result<std::string> Codec::DecodeVerified(std::string_view z) {
  if (z.size() < kTagSize) return Error("blob shorter than signature");
  return decodeRouted(ingest_, z.substr(0, z.size() - kTagSize));
}

Result<Zblob> Codec::StreamCompressUpload(const ByteReader& reader, std::string_view tail) {
  // A fresh encoder for each upload, owned by this call, so no lock is needed.
  std::unique_ptr<Encoder> enc = mustCreateEncoder("upload", {kDefaultLevel, kUploadWindowLog, {}});
  std::string frame;
  std::string chunk(kUploadReadChunk, '\0');
  for (;;) {
    Result<size_t> n = reader(chunk.data(), chunk.size());
    if (!n) return n.error();
    if (*n == 0) break;
    // StreamWrite appends its compressed output to frame.
    if (Result<void> w = enc->StreamWrite(std::string_view(chunk.data(), *n), frame); !w) {
      return w.error();
    }
  }
  // The tail goes after all of the reader's bytes, in the same frame.
  if (Result<void> w = enc->StreamWrite(tail, frame); !w) return w.error();
  if (Result<void> e = enc->StreamEnd(frame); !e) return e.error();
  // The size is checked here so that an oversized upload returns an error instead of reaching the
  // abort in withTagRoom.
  if (frame.size() > kMaxZblobSize - kTagSize) {
    return Error(
        "upload frame of " + std::to_string(frame.size()) + " bytes is larger than a blob can be",
        ErrorKind::kInvalidInput);
  }
  return sign(withTagRoom(frame));
}

bool Codec::dictEncodeEnabled() const { return settings_.env().dict; }

}  // namespace hivrel
