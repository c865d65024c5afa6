/*
 * Tests the Codec end to end: signed round trips through both decoders and HostEntry, refusal of
 * any altered or foreign blob, the error text ProbeErr gives for each kind of failure, the 64 MiB
 * decode limit on hand-built frames, the minimal-mode window, streamed uploads and concurrent
 * callers. The fixture builds one codec from the built-in network key and non-minimal settings,
 * and signRaw wraps arbitrary bytes under that key so decoder errors can be reached past the tag
 * check. CodecToolsTest repeats the checks with the external zstd and openssl tools and skips
 * itself when they are absent.
 */
#include "report/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/digest.h"
#include "config/settings.h"
#include "report/host_entry.h"
#include "report/zstd_frame.h"
#include "testing/log_capture.h"
#include "testing/report_fixtures.h"
#include "testing/temp_dir.h"

namespace hivrel {
namespace {

class CodecTest : public ::testing::Test {
 protected:
  // Only the minimal flag varies; minimal settings make the codec's first compression pick the
  // encoder with the 64 KiB window.
  static Settings makeSettings(bool minimal = false) {
    EnvSettings env;
    env.minimal = minimal;
    return Settings(env, "1", ExeFacts{}, "web01");
  }
  static std::string frameOf(const Zblob& z) {
    // The tag is the last kTagSize bytes, so what is left is the bare zstd frame that the external
    // tools and FrameDictID read.
    return std::string(z.Bytes().substr(0, z.size() - kTagSize));
  }
  // A blob signed with this codec's key around any frame bytes.
  std::string signRaw(std::string frame) {
    std::string z = frame;
    // The tag covers the frame alone and follows it, which is why the tests below reach decoder
    // errors instead of a signature mismatch.
    Sum(z, key_, {frame});
    return z;
  }

  // Empty key material, so this is the hex SHA-256 of the built-in pieces.
  std::string key_ = NetworkKey({});
  Settings settings_ = makeSettings();
  // Declared after key_ and settings_ so both are constructed before the codec, which keeps a
  // reference to settings_.
  Codec codec_{key_, settings_};
};

TEST_F(CodecTest, NetworkKeyIsHexSha256OfThePiecesOrTheGivenKey) {
  // 64 characters, all lowercase hex: a SHA-256 printed as text.
  EXPECT_EQ(key_.size(), 64u);
  EXPECT_EQ(key_.find_first_not_of("0123456789abcdef"), std::string::npos);
  KeyMaterial given;
  given.network_key = std::string(64, 'a');
  EXPECT_EQ(NetworkKey(given), given.network_key);
}

TEST_F(CodecTest, ReportRoundTrips) {
  // An empty report, a realistic one and 300,000 repeated bytes, each sent through CompressReport,
  // both decoders and HostEntry.
  for (const std::string& text :
       {std::string(), testing::RealisticReport(7, 1), std::string(300000, 'x')}) {
    Zblob z = codec_.CompressReport(Report::parse({text}).Blob());
    ASSERT_TRUE(codec_.Verify(z.Bytes()));
    EXPECT_EQ(codec_.Decompress(z.Bytes()), Report::parse({text}).Blob());
    EXPECT_EQ(codec_.DecompressWeb(z.Bytes()), Report::parse({text}).Blob());
    HostEntry entry(5, z);
    EXPECT_EQ(entry.Report(codec_).page(), Report::parse({text}).page());
  }
  // An empty input decodes to empty.
  EXPECT_EQ(codec_.Decompress(""), "");
  EXPECT_TRUE(HostEntry().Report(codec_).page().empty());
}

TEST_F(CodecTest, AnyFlippedBitIsRefused) {
  Zblob z = codec_.Compress("web01\t1\tdisk\t91%\n");
  std::string bytes(z.Bytes());
  testing::LogCapture log;
  // Every bit of frame and tag is flipped in turn; each must fail Verify and decode to empty.
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::string flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(codec_.Verify(flipped)) << bit;
    EXPECT_EQ(codec_.Decompress(flipped), "") << bit;
  }
  std::string out = log.Finish();
  // Exactly one log line per refused blob, no more and no fewer.
  EXPECT_EQ(out.size(), bytes.size() * 8 * std::string("Error decompressing blob\n").size());
}

TEST_F(CodecTest, AnotherNetworksBlobIsRefused) {
  KeyMaterial other;
  other.network_key = std::string(64, 'b');
  // Signed under a different key, so the frame is valid zstd but the tag cannot match ours.
  Codec theirs(NetworkKey(other), settings_);
  Zblob z = theirs.Compress("web01\t0\tt\tv\n");
  EXPECT_FALSE(codec_.Verify(z.Bytes()));
  EXPECT_EQ(codec_.ProbeErr(z.Bytes()).error().message(), "blob signature mismatch");
}

TEST_F(CodecTest, ProbeErrKinds) {
  // 31 bytes cannot hold the 32-byte tag; 32 bytes are all tag over an empty frame, and it does
  // not match.
  EXPECT_EQ(codec_.ProbeErr(std::string(31, 'x')).error().message(), "blob shorter than signature");
  EXPECT_EQ(codec_.ProbeErr(std::string(32, 'x')).error().message(), "blob signature mismatch");
  EXPECT_EQ(*codec_.ProbeErr(codec_.Compress("abc").Bytes()), "abc");
  // A valid tag over bytes that are no frame: the decoder's error, which Decompress logs.
  std::string junk = signRaw("not a zstd frame at all");
  Result<std::string> probed = codec_.ProbeErr(junk);
  ASSERT_FALSE(probed);
  // The decoder's own message passes through ProbeErr unchanged.
  EXPECT_EQ(probed.error().message(), "Unknown frame descriptor");
  testing::LogCapture log;
  EXPECT_EQ(codec_.Decompress(junk), "");
  EXPECT_EQ(log.Finish(), "Error decoding verified blob:  Unknown frame descriptor\n");
}

TEST_F(CodecTest, TruncatedAndTrailingFramesAreRefused) {
  std::string frame = frameOf(codec_.Compress(testing::RealisticReport(1, 1)));
  // Cutting 5 bytes removes the 4-byte content checksum and part of the last block; the tag is
  // valid, so the decoder must catch it.
  EXPECT_FALSE(codec_.ProbeErr(signRaw(frame.substr(0, frame.size() - 5))));
  // Two bytes after a complete frame are refused rather than ignored.
  EXPECT_EQ(codec_.ProbeErr(signRaw(frame + "xx")).error().message(),
            "unexpected data after the zstd frame");
}

// A frame header with a 1 GiB content size, followed by one RLE block.
std::string claimsOneGiB() {
  std::string f = "\x28\xb5\x2f\xfd";
  f.push_back('\xe0');  // 8-byte content size, single segment
  uint64_t size = uint64_t{1} << 30;
  // The declared content size is written least significant byte first.
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(size >> (8 * i)));
  uint32_t block = 1 | 1 << 1 | 1000 << 3;  // last, RLE, 1000 bytes
  f.append({static_cast<char>(block), static_cast<char>(block >> 8), static_cast<char>(block >> 16),
            'z'});
  return f;
}

// A frame without a content size whose RLE blocks expand to 64 MiB + 128 KiB.
std::string producesTooMuch() {
  std::string f = "\x28\xb5\x2f\xfd";
  f.push_back('\x00');          // no content size, windowed
  // Window exponent 7 in the upper five bits gives 2^(10+7) = 128 KiB, which lets each block carry
  // the 128 KiB maximum.
  f.push_back((17 - 10) << 3);  // 128 KiB window
  // 513 blocks of 128 KiB = 67,239,936 bytes, one block over the 67,108,864-byte limit.
  constexpr int kBlocks = 513;
  for (int i = 0; i < kBlocks; ++i) {
    // Only the last block sets the final flag; each RLE block is its 3-byte header plus the one
    // byte it repeats.
    uint32_t block = (i == kBlocks - 1 ? 1 : 0) | 1 << 1 | (128 * 1024) << 3;
    f.append({static_cast<char>(block), static_cast<char>(block >> 8),
              static_cast<char>(block >> 16), 'z'});
  }
  return f;
}

TEST_F(CodecTest, OutputAbove64MiBIsRefused) {
  // Refused by its declared content size, with a different message from the one for output that
  // grows past the limit.
  Result<std::string> claimed = codec_.ProbeErr(signRaw(claimsOneGiB()));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(),
            "frame content size 1073741824 exceeds the decode limit of 67108864 bytes");
  Result<std::string> produced = codec_.ProbeErr(signRaw(producesTooMuch()));
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error().message(),
            "frame decodes to more than the decode limit of 67108864 bytes");
  // Just under the limit decodes.
  std::string fits = producesTooMuch();
  // Each block is 4 bytes, so dropping 8 removes two blocks, leaving 511 × 128 KiB = 66,977,792
  // bytes, under the limit.
  fits.resize(fits.size() - 8);
  // The header of the new last block starts 4 bytes from the end; bit 0 is its final flag.
  fits[fits.size() - 4] =
      static_cast<char>(fits[fits.size() - 4] | 1);  // make the last block final
  Result<std::string> ok = codec_.ProbeErr(signRaw(fits));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), size_t{511} * 128 * 1024);
}

TEST_F(CodecTest, MinimalModeUsesTheSmallWindow) {
  // Grown past a million bytes so that the non-minimal codec has room to use a window above 64
  // KiB.
  std::string big = testing::RealisticReport(1, 1);
  while (big.size() < 1'000'000) big += testing::RealisticReport(static_cast<int>(big.size()), 2);
  Settings minimal = makeSettings(true);
  // Its first compression happens with minimal settings, which picks the 64 KiB-window encoder.
  Codec small(key_, minimal);
  for (Codec* c : {&small, &codec_}) {
    std::string frame = frameOf(c->Compress(big));
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    uint64_t window = header.windowSize;
    if (c == &small) {
      EXPECT_LE(window, 65536u);
    } else {
      EXPECT_GT(window, 65536u);
    }
    // A second compression must still round-trip through the codec's own decoder.
    EXPECT_EQ(*c->ProbeErr(c->Compress(big).Bytes()), big);
  }
}

TEST_F(CodecTest, StreamCompressUpload) {
  std::string data(3'000'000, '\0');
  // A pattern with period 251 over 3,000,000 bytes, handed out in reader-sized pieces.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  size_t pos = 0;
  ByteReader reader = [&](char* buf, size_t n) -> Result<size_t> {
    // Returns 0 once pos reaches the end, which ends the stream.
    n = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return n;
  };
  Result<Zblob> z = codec_.StreamCompressUpload(reader, "TRAILER");
  ASSERT_TRUE(z);
  EXPECT_EQ(*codec_.ProbeErr(z->Bytes()), data + "TRAILER");
  ByteReader failing = [](char*, size_t) -> Result<size_t> { return Error("disk read failed"); };
  // A reader's error comes back unchanged as the upload's error.
  EXPECT_EQ(codec_.StreamCompressUpload(failing, "").error().message(), "disk read failed");
}

TEST_F(CodecTest, ConcurrentUseIsSafe) {
  std::vector<std::string> texts = testing::RealisticReports(16, 3);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // Four threads share the egress encoder and alternate between the ingest and portal decoders.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string& text = texts[(t * 50 + i) % texts.size()];
        Zblob z = codec_.CompressReport(text);
        std::string back = i % 2 ? codec_.Decompress(z.Bytes()) : codec_.DecompressWeb(z.Bytes());
        if (back != text) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

// Independent check: the frame decodes with the zstd tool and the tag is OpenSSL's HMAC.
class CodecToolsTest : public CodecTest {
 protected:
  void SetUp() override {
    // Skips rather than fails where either tool is missing.
    if (std::system("command -v zstd >/dev/null && command -v openssl >/dev/null") != 0) {
      GTEST_SKIP() << "zstd and openssl tools are installed by scripts/setup.sh";
    }
  }
  std::string write(const std::string& name, std::string_view bytes) {
    return dir_.write(name, bytes);
  }
  std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A non-zero exit status fails the test that ran the command.
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
  }
  testing::TempDir dir_{"hivrel-codec"};
};

TEST_F(CodecToolsTest, FrameAndTagCheckOutIndependently) {
  std::string text = testing::RealisticReport(3, 9);
  Zblob z = codec_.CompressReport(text);
  std::string frame = write("frame.zst", frameOf(z));
  EXPECT_EQ(run("zstd -q -d -c " + frame), text);
  // openssl's key: option uses the hex key text itself as the HMAC key bytes, not its decoded
  // value.
  std::string tag = run("openssl dgst -sha256 -mac HMAC -macopt key:" + key_ + " -binary " + frame);
  EXPECT_EQ(tag, z.Bytes().substr(z.size() - kTagSize));
}

TEST_F(CodecToolsTest, DictionaryFrameDecodesWithTheDictionary) {
  std::vector<std::string> samples = testing::RealisticReports(40, 4);
  std::string history;
  // 40 samples of at most 600 bytes each stay under the 65,536-byte history limit.
  for (const std::string& s : samples) history += s.substr(0, 600);
  Result<CorpusDict> dict = BuildCorpusDict(history, samples, 0);
  ASSERT_TRUE(dict) << dict.error().message();
  // Version 100 is above the initial 0, so the report encoder switches to this dictionary.
  ASSERT_TRUE(codec_.RegisterDict(dict->id, dict->dict, 100));
  std::string text = testing::RealisticReport(77, 5);
  Zblob z = codec_.CompressReport(text);
  // The frame header names the dictionary, and the zstd tool needs it passed with -D to decode.
  EXPECT_EQ(*FrameDictID(frameOf(z)), dict->id);
  std::string frame = write("frame.zst", frameOf(z));
  std::string dict_path = write("dict", dict->dict);
  EXPECT_EQ(run("zstd -q -d -c -D " + dict_path + " " + frame), text);
}

}  // namespace
}  // namespace hivrel
