// The blob codec: every payload stored or sent is a Zblob, one zstd frame (content checksum
// on) followed by the HMAC-SHA256 of the frame under the network key. This module compresses
// and signs, verifies and decodes, and holds the registry of shared dictionaries.
//
// State and locks, each guarding one instance:
//   egress mutex       the egress encoder: "egress-best", or "egress-default" (64 KiB window)
//                      when the node is minimal at the first compression; made on first use
//   ingest mutex       the "ingest" decoder (sync and store work)
//   portal mutex       the "portal" decoder (dashboard only, so pages never wait on sync)
//   registry lock      (reader/writer) the held dictionaries by ID
//   dictionary mutex   held order, the encoding dictionary and its "egress-dict" encoder
//   per dictionary     each held dictionary's decoder
// Lock order: registry lock, then dictionary mutex. Tags are computed outside every lock.
// Every decoder refuses frames that would decode to more than 64 MiB.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "config/key_file.h"
#include "report/zblob.h"

namespace hivrel {

class Settings;
class Encoder;
class Decoder;

// zstd levels chosen with bench/codec_bench (see the level table there).
inline constexpr int kDefaultLevel = 3;
inline constexpr int kBestLevel = 9;

inline constexpr size_t kMaxHeldDicts = 8;
inline constexpr size_t kMinDictHistory = 8;
inline constexpr size_t kMaxDictHistory = 65536;
inline constexpr std::string_view kUnknownDictionary = "unknown dictionary";

// The network key text: the one given, else the hex SHA-256 of the built-in pieces.
std::string NetworkKey(const KeyMaterial& keys);

// The ID of a dictionary built from `content`: the first four bytes of its SHA-256, big-endian;
// 1 instead of 0.
uint32_t DictIDOf(std::string_view content);
// The same rule applied to a digest.
uint32_t dictIDFromDigest(const std::array<uint8_t, 32>& digest);
// The ID in the header of a standard dictionary.
Result<uint32_t> InspectDictID(std::string_view dict);

struct CorpusDict {
  std::string dict;
  uint32_t id = 0;
};
// A standard dictionary whose raw content is `history` (8 to 65,536 bytes), with entropy
// tables from `samples`, at the best level; `id` 0 means DictIDOf(history).
Result<CorpusDict> BuildCorpusDict(std::string_view history, std::span<const std::string> samples,
                                   uint32_t id);

struct HeldDict {
  uint32_t id = 0;
  int64_t version = 0;
  size_t size = 0;
};

// Reads up to `n` bytes into `buf`; 0 at the end of the stream.
using ByteReader = std::function<Result<size_t>(char* buf, size_t n)>;

class Codec {
 public:
  Codec(std::string network_key, const Settings& settings);
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Plain compression with the egress encoder.
  Zblob Compress(std::string_view data);
  // Report compression: with the encoding dictionary when dictionaries are enabled, the node
  // is not minimal and one is installed; otherwise Compress.
  Zblob CompressReport(std::string_view data);
  // Whether `z` ends in the right tag for the rest; constant time over the 32 bytes.
  bool Verify(std::string_view z) const;
  // Decoded bytes, or empty (with one log line for a bad tag or a corrupt frame; none for an
  // unknown dictionary). Decompress uses the ingest decoder, DecompressWeb the portal one.
  std::string Decompress(std::string_view z);
  std::string DecompressWeb(std::string_view z);
  // Decompress with its outcome: an empty body is a success, a failure is logged as there.
  Result<std::string> DecompressLogged(std::string_view z);
  // Decoding with a reason, logging nothing.
  Result<std::string> ProbeErr(std::string_view z);
  // ProbeErr of a blob whose tag the caller has just checked with Verify.
  Result<std::string> DecodeVerified(std::string_view z);
  // A blob made with a dictionary, decoded and compressed again without one (signed as
  // usual), so a process that holds no dictionary can read it; empty when `z` was made without
  // a dictionary or cannot be decoded here.
  std::optional<Zblob> WithoutDictionary(std::string_view z);
  // One frame of everything `reader` yields, then `tail`, with an 8 MiB window; then the tag.
  Result<Zblob> StreamCompressUpload(const ByteReader& reader, std::string_view tail);

  // Registers the dictionary entry stored under `key` ("dict/" + 8 lowercase hex digits).
  Result<void> RegisterDictBlob(std::string_view key, std::string_view zblob, int64_t version);
  // Holds `dict` for decoding (at most eight, never evicting the encoding dictionary) and
  // switches the report encoder to it when its version is higher and the node is not minimal.
  Result<void> RegisterDict(uint32_t id, std::string_view dict, int64_t version);
  // The encoding dictionary's ID, 0 when none.
  uint32_t NewestDictID();
  // The held dictionary with the highest version (ties to the lower ID); zeros when none.
  HeldDict NewestHeldDictID();
  // HIVREL_DICT.
  bool dictEncodeEnabled() const;

 private:
  // A held dictionary: its decoder is used under its own mutex.
  struct DictCodec {
    uint32_t id;
    int64_t version;
    size_t size;
    std::unique_ptr<Decoder> dec PT_GUARDED_BY(mu);
    Mutex mu;
  };
  // A decoder of its own for one kind of traffic, made on first use. Built and destroyed in
  // codec.cc, where Decoder is complete.
  struct FixedDecoder {
    explicit FixedDecoder(const char* n);
    ~FixedDecoder();
    const char* name;
    Mutex mu;
    std::unique_ptr<Decoder> dec GUARDED_BY(mu);
  };
  // Writes the tag into the last 32 bytes of a blob that holds the frame before them.
  Zblob sign(Zblob unsigned_blob) const;
  Result<std::string> decodeRouted(FixedDecoder& fixed, std::string_view frame);
  Result<std::string> decompressWith(FixedDecoder& fixed, std::string_view z);

  const std::string key_;
  const Settings& settings_;

  Mutex egress_mu_;
  std::unique_ptr<Encoder> egress_ GUARDED_BY(egress_mu_);

  FixedDecoder ingest_{"ingest"};
  FixedDecoder portal_{"portal"};

  SharedMutex registry_mu_;
  std::map<uint32_t, std::shared_ptr<DictCodec>> held_ GUARDED_BY(registry_mu_);

  Mutex dict_mu_ ACQUIRED_AFTER(registry_mu_);
  std::vector<uint32_t> held_order_ GUARDED_BY(dict_mu_);
  uint32_t encoding_id_ GUARDED_BY(dict_mu_) = 0;
  int64_t encoding_version_ GUARDED_BY(dict_mu_) = 0;
  std::unique_ptr<Encoder> egress_dict_ GUARDED_BY(dict_mu_);
};

}  // namespace hivrel
