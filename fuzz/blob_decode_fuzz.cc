// The blob decoders (sync, store, dashboard) on signed blobs from outside. Most inputs are
// signed here with the network key, so the fuzzer reaches the frame decoder behind the tag;
// the output is compared with the compression library's own streaming decoder run on the same
// frame under the same limits. Raw inputs check the tag itself, and dictionary inputs go the
// way a dictionary blob from a peer goes: registered, then used to encode and decode a report.
//
// Input: one mode byte, then the frame (mode 0 and 3: signed here), the blob as it came
// (mode 1), or the content of a dictionary (mode 2).
#include <openssl/hmac.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/settings.h"
#include "fuzz_check.h"
#include "report/codec.h"
#include "report/zstd_frame.h"

namespace hivrel {
namespace {

constexpr std::string_view kKey =
    "7b1c0f3e9a5d2c4b8e6f1a0d3c5b7e9f2a4c6e8b0d1f3a5c7e9b2d4f6a8c0e1b";
constexpr std::string_view kReportText =
    "web01\t0\tHivrel.Version\t1794394319\nweb01\t1\tdisk\t91% used /var\n"
    "web01\t2\tCpuTemp\t97 C\nweb02\t0\tRTT\t0.4 ms\n";
// The decoders accept windows up to the output limit.
constexpr int kMaxWindowLog = 26;

struct Fixture {
  Settings settings{EnvSettings{}, "1", ExeFacts{}, "fuzz"};
  Codec codec{std::string(kKey), settings};
  uint32_t dict_id = 0;
  std::string dict;
  ZSTD_DCtx* reference = ZSTD_createDCtx();
  ZSTD_DDict* reference_dict = nullptr;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    // One held dictionary, so frames that name its ID take the dictionary route.
    std::string history;
    std::vector<std::string> samples;
    for (int i = 0; i < 40; ++i) {
      std::string sample = std::string(kReportText) + "host" + std::to_string(i) + "\t0\tup\t" +
                           std::to_string(i * 37) + " days\n";
      history += sample;
      samples.push_back(std::move(sample));
    }
    Result<CorpusDict> built = BuildCorpusDict(history.substr(0, 1024), samples, 0);
    FUZZ_CHECK(built);
    FUZZ_CHECK(f->codec.RegisterDict(built->id, built->dict, 1));
    f->dict_id = built->id;
    f->dict = built->dict;
    f->reference_dict = ZSTD_createDDict(f->dict.data(), f->dict.size());
    FUZZ_CHECK(f->reference != nullptr && f->reference_dict != nullptr);
    return f;
  }();
  return *f;
}

std::string tagOf(std::string_view frame) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), tag, &n);
  FUZZ_CHECK(n == kTagSize);
  return std::string(reinterpret_cast<const char*>(tag), n);
}

bool isSkippable(std::string_view frame) {
  if (frame.size() < 4) return false;
  uint32_t magic = static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8 |
                   static_cast<uint8_t>(frame[2]) << 16 |
                   uint32_t{static_cast<uint8_t>(frame[3])} << 24;
  return (magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START;
}

// What the library's streaming decoder makes of `frame` as one whole data frame within the
// decode limit; nothing when it refuses. Frames that state their size are held to that size,
// not to the window limit, as the codec decodes them in one step.
std::optional<std::string> referenceDecode(std::string_view frame, bool with_dict) {
  Fixture& f = fixture();
  if (isSkippable(frame)) return std::nullopt;
  unsigned long long content_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (content_size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  bool sized = content_size != ZSTD_CONTENTSIZE_UNKNOWN;
  if (sized && content_size > kMaxDecodedSize) return std::nullopt;

  ZSTD_DCtx* d = f.reference;
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, sized ? ZSTD_WINDOWLOG_MAX : kMaxWindowLog);
  if (with_dict) ZSTD_DCtx_refDDict(d, f.reference_dict);
  std::string out;
  std::string chunk(64 * 1024, '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    size_t left = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(left)) return std::nullopt;
    out.append(chunk.data(), o.pos);
    if (out.size() > kMaxDecodedSize) return std::nullopt;
    if (left == 0) break;
    if (in.pos == in.size && o.pos < o.size) return std::nullopt;  // truncated
  }
  if (in.pos != in.size) return std::nullopt;  // a second frame or trailing bytes
  if (sized && out.size() != content_size) return std::nullopt;
  return out;
}

// A blob whose tag is right: every decoder gives the reference's bytes or refuses with it.
void checkSigned(std::string_view frame, bool web) {
  Fixture& f = fixture();
  std::string z = std::string(frame) + tagOf(frame);
  FUZZ_CHECK(f.codec.Verify(z));
  Result<std::string> probed = f.codec.ProbeErr(z);
  std::string decoded = web ? f.codec.DecompressWeb(z) : f.codec.Decompress(z);
  FUZZ_CHECK(decoded == probed.value_or(""));
  if (probed) FUZZ_CHECK(probed->size() <= kMaxDecodedSize);

  Result<uint32_t> dict_id = FrameDictID(frame);
  if (!dict_id) {
    FUZZ_CHECK(!probed);
    return;
  }
  if (*dict_id != 0 && *dict_id != f.dict_id) {
    FUZZ_CHECK(!probed && probed.error().message() == kUnknownDictionary);
    return;
  }
  std::optional<std::string> want = referenceDecode(frame, *dict_id != 0);
  FUZZ_CHECK(probed.has_value() == want.has_value());
  if (want) FUZZ_CHECK(*probed == *want);
}

// A blob as it arrived: decoded only behind a tag that is right for the rest of it.
void checkRaw(std::string_view z) {
  Fixture& f = fixture();
  Result<std::string> probed = f.codec.ProbeErr(z);
  bool tag_ok = z.size() >= kTagSize &&
                tagOf(z.substr(0, z.size() - kTagSize)) == z.substr(z.size() - kTagSize);
  FUZZ_CHECK(f.codec.Verify(z) == tag_ok);
  if (z.size() < kTagSize) {
    FUZZ_CHECK(!probed && probed.error().message() == "blob shorter than signature");
  } else if (!tag_ok) {
    FUZZ_CHECK(!probed && probed.error().message() == "blob signature mismatch");
  }
  FUZZ_CHECK(f.codec.Decompress(z) == probed.value_or(""));
  if (tag_ok) checkSigned(z.substr(0, z.size() - kTagSize), false);
}

// A dictionary from a peer: once accepted, reports encoded with it must decode to themselves.
void checkDictionary(std::string_view content) {
  Fixture& f = fixture();
  Result<uint32_t> id = InspectDictID(content);
  if (!id) return;
  char key[16];
  std::snprintf(key, sizeof key, "dict/%08x", *id);
  Codec codec(std::string(kKey), f.settings);
  Zblob blob = codec.Compress(content);
  if (!codec.RegisterDictBlob(key, blob.Bytes(), 2)) return;
  FUZZ_CHECK(*id != 0 && codec.NewestDictID() == *id);
  Zblob report = codec.CompressReport(kReportText);
  Result<uint32_t> frame_id = FrameDictID(report.Bytes().substr(0, report.size() - kTagSize));
  FUZZ_CHECK(frame_id && *frame_id == *id);
  FUZZ_CHECK(codec.Decompress(report.Bytes()) == kReportText);
}

}  // namespace
}  // namespace hivrel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoding failures are logged by design; a fuzzing run would drown in them.
  hivrel::SetLogFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  hivrel::fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hivrel;
  if (size == 0) {
    FUZZ_CHECK(fixture().codec.Decompress({}).empty());
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      checkSigned(rest, false);
      break;
    case 1:
      checkRaw(rest);
      break;
    case 2:
      checkDictionary(rest);
      break;
    case 3:
      checkSigned(rest, true);
      break;
  }
  return 0;
}
