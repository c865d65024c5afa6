// The latency map's image, the one place that speaks to the PNG library.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "web/rttmap/rtt_map.h"

namespace hivrel {

std::optional<std::string> RenderRTTMapPNG(bool light, const RTTMapResult& m) {
  const size_t width = std::max<size_t>(1, m.W * m.Px);
  const size_t height = std::max<size_t>(1, m.H * m.Px);
  std::vector<uint8_t> pixels(width * height * 4, 0);  // fully transparent
  const size_t cells = std::min(m.Codes.size(), m.W * m.H);
  for (size_t i = 0; i < cells; ++i) {
    const uint8_t code = m.Codes[i];
    if (code == 0) continue;
    const uint8_t severity = SeverityOfCode(code, m.limits);
    const bool mirrored = i < m.Synth.size() && m.Synth[i] != 0;
    const RTTColour c = mirrored ? rttMirrored(light, severity) : rttPalette(light, severity);
    const uint8_t rgba[4] = {c.r, c.g, c.b, 255};
    const size_t x0 = (i % m.W) * m.Px, y0 = (i / m.W) * m.Px;
    for (size_t y = y0; y < y0 + m.Px; ++y) {
      uint8_t* p = &pixels[(y * width + x0) * 4];
      for (size_t x = 0; x < m.Px; ++x, p += 4) std::memcpy(p, rgba, 4);
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // Fast filtering and deflate: the image is encoded once per change and served locally, so
  // the encoder's time matters more than a smaller file.
  image.flags = PNG_IMAGE_FLAG_FAST;
  // The first call only measures; the second writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

Result<std::shared_ptr<const std::string>> getRTTMapImage(const MapContext& d, bool light) {
  ensureMapFresh(d);
  RTTMapCache& c = d.cache;
  std::shared_ptr<const RTTMapResult> result;
  {
    MutexLock lock(c.mu);
    if (c.png[light] != nullptr) return c.png[light];
    result = c.result;
  }
  std::optional<std::string> png = RenderRTTMapPNG(light, *result);
  MutexLock lock(c.mu);
  if (!png) {
    if (c.png[light] != nullptr) return c.png[light];
    return Error("RTT map PNG encode failed");
  }
  // The first image stored wins, so every request of a fingerprint sees the same bytes. An
  // image of a map replaced meanwhile is returned but not kept.
  if (c.png[light] == nullptr && c.result == result) {
    c.png[light] = std::make_shared<const std::string>(std::move(*png));
    return c.png[light];
  }
  if (c.png[light] != nullptr) return c.png[light];
  return std::make_shared<const std::string>(std::move(*png));
}

}  // namespace hivrel
