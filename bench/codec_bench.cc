// The blob codec against bare libzstd, side by side in one run:
//   BM_Level/<level>/<input>     size and time per candidate level, on a realistic report, a
//                                batch of reports and a 20,000-key version list
//   BM_SignedVsBare/<dict>       CompressReport + Decompress (sign, verify, decode) against
//                                bare ZSTD_compress2 + ZSTD_decompressDCtx of the same texts at
//                                the same level with the checksum on, in alternating batches;
//                                `overhead` is the cost of the codec on top of libzstd (dict 0:
//                                none, 1: a trained dictionary)
//   BM_DictionaryRatio           compression ratios without and with a dictionary trained the
//                                way the seeder trains it, on its training reports and on
//                                held-out reports it never saw (the figure that counts)
#define ZSTD_STATIC_LINKING_ONLY
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "report/codec.h"
#include "side_by_side.h"
#include "testing/report_fixtures.h"

namespace hivrel {
namespace {

const std::vector<std::string>& reports() {
  static const std::vector<std::string> r = testing::RealisticReports(300, 42);
  return r;
}

std::string inputFor(int kind) {
  if (kind == 0) return reports()[0];
  if (kind == 1) {
    std::string batch;
    for (int i = 0; i < 20; ++i) batch += reports()[i];
    return batch;
  }
  return testing::VersionListLike(20000, 7);
}

void BM_Level(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  std::string input = inputFor(static_cast<int>(state.range(1)));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(input.size()), '\0');
  size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress2(c, out.data(), out.size(), input.data(), input.size());
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(c);
  state.counters["in_bytes"] = static_cast<double>(input.size());
  state.counters["out_bytes"] = static_cast<double>(n);
  state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(n);
}
BENCHMARK(BM_Level)
    ->ArgsProduct({{1, 3, 6, 9, 12, 15, 19}, {0, 1, 2}})
    ->ArgNames({"level", "input"})
    ->Unit(benchmark::kMicrosecond);

constexpr size_t kTrainingReports = 200;  // the rest of reports() is held out

// A dictionary trained as the seeder trains one: history from the leading bytes of the samples
// (all but the last), at most half their total and 32 KiB.
CorpusDict trainedDict() {
  std::vector<std::string> samples(reports().begin(), reports().begin() + kTrainingReports);
  size_t total = 0;
  for (const std::string& s : samples) total += s.size();
  size_t limit = std::min<size_t>(total / 2, 32768);
  std::string history;
  for (size_t i = 0; i + 1 < samples.size() && history.size() < limit; ++i) {
    history += samples[i].substr(0, limit - history.size());
  }
  return *BuildCorpusDict(history, samples, 0);
}

Settings& benchSettings() {
  static Settings s(EnvSettings{}, "1", ExeFacts{}, "bench");
  return s;
}

// libzstd alone, set up as the codec's report encoder and ingest decoder are.
class BareZstd {
 public:
  explicit BareZstd(const CorpusDict* dict) : c_(ZSTD_createCCtx()), d_(ZSTD_createDCtx()) {
    if (dict != nullptr) {
      cdict_ = ZSTD_createCDict(dict->dict.data(), dict->dict.size(), kBestLevel);
      ddict_ = ZSTD_createDDict(dict->dict.data(), dict->dict.size());
      ZSTD_CCtx_refCDict(c_, cdict_);
      ZSTD_DCtx_refDDict(d_, ddict_);
    } else {
      ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, kBestLevel);
    }
    ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1);
  }
  ~BareZstd() {
    ZSTD_freeCCtx(c_);
    ZSTD_freeDCtx(d_);
    ZSTD_freeCDict(cdict_);
    ZSTD_freeDDict(ddict_);
  }
  BareZstd(const BareZstd&) = delete;
  BareZstd& operator=(const BareZstd&) = delete;

  // Compresses and decodes `text`; returns the decoded size.
  size_t RoundTrip(const std::string& text) {
    frame_.resize(ZSTD_compressBound(text.size()));
    frame_.resize(ZSTD_compress2(c_, frame_.data(), frame_.size(), text.data(), text.size()));
    back_.resize(ZSTD_getFrameContentSize(frame_.data(), frame_.size()));
    return ZSTD_decompressDCtx(d_, back_.data(), back_.size(), frame_.data(), frame_.size());
  }

 private:
  ZSTD_CCtx* c_;
  ZSTD_DCtx* d_;
  ZSTD_CDict* cdict_ = nullptr;
  ZSTD_DDict* ddict_ = nullptr;
  std::string frame_, back_;
};

void BM_SignedVsBare(benchmark::State& state) {
  bool with_dict = state.range(0) == 1;
  CorpusDict dict = trainedDict();
  Codec codec(NetworkKey({}), benchSettings());
  if (with_dict) (void)codec.RegisterDict(dict.id, dict.dict, 1);
  BareZstd bare(with_dict ? &dict : nullptr);
  const std::vector<std::string>& texts = reports();
  size_t bytes = 0;
  bench::RunSideBySide(
      state, 16, "codec",
      [&](int64_t i) {
        const std::string& text = texts[i % texts.size()];
        std::string back = codec.Decompress(codec.CompressReport(text).Bytes());
        if (back.size() != text.size()) state.SkipWithError("codec round trip lost bytes");
        bytes += text.size();
      },
      "bare",
      [&](int64_t i) {
        const std::string& text = texts[i % texts.size()];
        size_t n = bare.RoundTrip(text);
        if (n != text.size()) state.SkipWithError("bare round trip lost bytes");
        bytes += text.size();
      });
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SignedVsBare)->ArgName("dict")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DictionaryRatio(benchmark::State& state) {
  Codec plain(NetworkKey({}), benchSettings());
  Codec with_dict(NetworkKey({}), benchSettings());
  CorpusDict d = trainedDict();
  (void)with_dict.RegisterDict(d.id, d.dict, 1);
  // Raw, plain-blob and dictionary-blob bytes of the training reports [0] and the held-out [1].
  size_t raw[2] = {}, plain_bytes[2] = {}, dict_bytes[2] = {};
  for (auto _ : state) {
    for (int set = 0; set < 2; ++set) raw[set] = plain_bytes[set] = dict_bytes[set] = 0;
    for (size_t i = 0; i < reports().size(); ++i) {
      int set = i < kTrainingReports ? 0 : 1;
      const std::string& text = reports()[i];
      raw[set] += text.size();
      plain_bytes[set] += plain.CompressReport(text).size();
      dict_bytes[set] += with_dict.CompressReport(text).size();
    }
  }
  auto ratio = [](size_t a, size_t b) { return static_cast<double>(a) / static_cast<double>(b); };
  state.counters["ratio_plain_heldout"] = ratio(raw[1], plain_bytes[1]);
  state.counters["ratio_dict_heldout"] = ratio(raw[1], dict_bytes[1]);
  state.counters["ratio_dict_trained"] = ratio(raw[0], dict_bytes[0]);
  state.counters["dict_bytes"] = static_cast<double>(d.dict.size());
}
BENCHMARK(BM_DictionaryRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
