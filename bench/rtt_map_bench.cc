// The latency map built and drawn from the RTT pairs of 1,000 and 10,000 hosts (32 pairs each,
// as the status cache keeps them), side by side in one run (see side_by_side.h):
//   BM_BuildAndRenderVsEncode  the map built from the snapshot (grid order, mirroring, cells)
//                              and rendered to a PNG, against the PNG encoding alone of the
//                              same pixels; the ratio is what building and painting add to the
//                              encoder's unavoidable cost
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "web/rttmap/rtt_map.h"

namespace hivrel {
namespace {

constexpr RTTThresholds kLimits{150, 176, 224};

// Host i measures 32 peers spread over the fleet; most links are fast, a few slow or failed.
std::vector<rttHostPairs> snapshotOf(size_t hosts) {
  std::vector<rttHostPairs> out(hosts);
  uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (size_t i = 0; i < hosts; ++i) {
    out[i].host = "node" + std::to_string(i);
    for (size_t k = 0; k < 32; ++k) {
      uint64_t r = next();
      uint8_t code = r % 50 == 0 ? 254 : static_cast<uint8_t>(100 + r % 90);
      out[i].pairs.push_back({"node" + std::to_string(r % hosts), code});
    }
  }
  return out;
}

std::vector<uint8_t> pixelsOf(const std::string& png, png_image& image) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, png.data(), png.size());
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  return pixels;
}

void BM_BuildAndRenderVsEncode(benchmark::State& state) {
  const std::vector<rttHostPairs> snapshot = snapshotOf(static_cast<size_t>(state.range(0)));
  const std::set<std::string> minimal;
  std::optional<std::string> first =
      RenderRTTMapPNG(false, RTTMap(snapshot, minimal, kLimits, true));
  if (!first) {
    state.SkipWithError("RTT map PNG encode failed");
    return;
  }
  png_image image;
  const std::vector<uint8_t> pixels = pixelsOf(*first, image);
  state.counters["png_kb"] = static_cast<double>(first->size()) / 1024;
  size_t sink = 0;
  bench::RunSideBySide(
      state, 1, "build_render",
      [&](int64_t) {
        RTTMapResult m = RTTMap(snapshot, minimal, kLimits, true);
        sink += RenderRTTMapPNG(false, m)->size();
      },
      "encode",
      [&](int64_t) {
        png_image out;
        std::memset(&out, 0, sizeof out);
        out.version = PNG_IMAGE_VERSION;
        out.width = image.width;
        out.height = image.height;
        out.format = PNG_FORMAT_RGBA;
        out.flags = PNG_IMAGE_FLAG_FAST;  // as the map is encoded
        png_alloc_size_t size = 0;
        png_image_write_to_memory(&out, nullptr, &size, 0, pixels.data(), 0, nullptr);
        std::string bytes(size, '\0');
        png_image_write_to_memory(&out, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
        sink += size;
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_BuildAndRenderVsEncode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hivrel

BENCHMARK_MAIN();
