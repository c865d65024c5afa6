// The blob codec against bare libzstd, side by side in one run:
//   BM_Level/<level>/<input>   size and time per candidate level, on a realistic report, a
//                              batch of reports and a 20,000-key version list
//   BM_CodecRoundTrip/<kind>   CompressReport + Verify + Decompress of realistic reports, and
//   BM_BareZstd/<kind>         the same texts through bare ZSTD_compress2 / ZSTD_decompressDCtx
//                              at the same level with the checksum on (kind 0: no dictionary)
//   BM_DictionaryRatio         compressed bytes of 300 reports with and without a dictionary
//                              trained the way the seeder trains it
#define ZSTD_STATIC_LINKING_ONLY
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "report/codec.h"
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

// A dictionary trained as the seeder trains one: history from the leading bytes of the samples
// (all but the last), at most half their total and 32 KiB.
CorpusDict trainedDict() {
  std::vector<std::string> samples(reports().begin(), reports().begin() + 200);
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

void BM_CodecRoundTrip(benchmark::State& state) {
  Codec codec(NetworkKey({}), benchSettings());
  if (state.range(0) == 1) {
    CorpusDict d = trainedDict();
    (void)codec.RegisterDict(d.id, d.dict, 1);
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = reports()[i++ % reports().size()];
    Zblob z = codec.CompressReport(text);
    bool ok = codec.Verify(z.Bytes());
    std::string back = codec.Decompress(z.Bytes());
    benchmark::DoNotOptimize(ok);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CodecRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BareZstd(benchmark::State& state) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_CDict* cdict = nullptr;
  ZSTD_DDict* ddict = nullptr;
  if (state.range(0) == 1) {
    CorpusDict dict = trainedDict();
    cdict = ZSTD_createCDict(dict.dict.data(), dict.dict.size(), kBestLevel);
    ddict = ZSTD_createDDict(dict.dict.data(), dict.dict.size());
    ZSTD_CCtx_refCDict(c, cdict);
    ZSTD_DCtx_refDDict(d, ddict);
  } else {
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kBestLevel);
  }
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string frame, back;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = reports()[i++ % reports().size()];
    frame.resize(ZSTD_compressBound(text.size()));
    frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), text.data(), text.size()));
    back.resize(text.size());
    size_t n = ZSTD_decompressDCtx(d, back.data(), back.size(), frame.data(), frame.size());
    benchmark::DoNotOptimize(n);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ZSTD_freeCCtx(c);
  ZSTD_freeDCtx(d);
  ZSTD_freeCDict(cdict);
  ZSTD_freeDDict(ddict);
}
BENCHMARK(BM_BareZstd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DictionaryRatio(benchmark::State& state) {
  Codec plain(NetworkKey({}), benchSettings());
  Codec with_dict(NetworkKey({}), benchSettings());
  CorpusDict d = trainedDict();
  (void)with_dict.RegisterDict(d.id, d.dict, 1);
  size_t raw = 0, without = 0, with = 0;
  for (auto _ : state) {
    raw = without = with = 0;
    for (const std::string& text : reports()) {
      raw += text.size();
      without += plain.CompressReport(text).size();
      with += with_dict.CompressReport(text).size();
    }
  }
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["blob_bytes_plain"] = static_cast<double>(without);
  state.counters["blob_bytes_dict"] = static_cast<double>(with);
  state.counters["ratio_plain"] = static_cast<double>(raw) / static_cast<double>(without);
  state.counters["ratio_dict"] = static_cast<double>(raw) / static_cast<double>(with);
}
BENCHMARK(BM_DictionaryRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
