/*
 * Gives the sizes of the pixel formats and converts an image of any of them to 8-bit RGBA. The
 * conversion walks the pixels by the byte sizes computed here and brings each channel to 8 bits on
 * its own, then the layout decides how channels spread over R, G, B and A.
 */
#include "base/image/decoded_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velumi::image {

// A value outside the enum counts as RGBA, the default layout.
unsigned PixelFormat::channels() const {
  switch (layout) {
    case ColorLayout::grey: return 1;
    case ColorLayout::grey_alpha: return 2;
    case ColorLayout::rgb: return 3;
    case ColorLayout::rgba: return 4;
  }
  return 4;
}

unsigned PixelFormat::bytes_per_channel() const {
  switch (channel) {
    case ChannelType::u8: return 1;
    case ChannelType::u16: return 2;
    case ChannelType::f32: return 4;
  }
  return 1;
}

namespace {

std::uint8_t channel_to_u8(const std::uint8_t* p, ChannelType type) {
  switch (type) {
    case ChannelType::u8: return *p;
    case ChannelType::u16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      // Rounds to the nearest step of 257, since 65535 = 255 × 257: 128 gives 0, 129 gives 1 and
      // 65535 gives 255.
      return static_cast<std::uint8_t>((v + 128u) / 257u);
    }
    case ChannelType::f32: {
      float v;
      std::memcpy(&v, p, 4);
      if (!(v > 0.0f)) return 0;  // NaN and negatives
      // Clamped before scaling, so infinity gives 255; 0.5 becomes 127.5 and rounds to 128.
      return static_cast<std::uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
    }
  }
  return 0;
}

}  // namespace

DecodedImage to_rgba8(const DecodedImage& image) {
  if (image.format == kRgba8) return image;
  DecodedImage out{image.width, image.height, kRgba8, {}};
  const std::size_t count = std::size_t{image.width} * image.height;
  out.pixels.resize(count * 4);
  const unsigned bpc = image.format.bytes_per_channel();
  const unsigned bpp = image.format.bytes_per_pixel();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* src = image.pixels.data() + i * bpp;
    std::uint8_t* dst = out.pixels.data() + i * 4;
    // Reads channel c of the current pixel: in 16-bit RGB, blue (c = 2) starts at byte 4 of 6.
    auto at = [&](unsigned c) { return channel_to_u8(src + c * bpc, image.format.channel); };
    switch (image.format.layout) {
      case ColorLayout::grey: dst[0] = dst[1] = dst[2] = at(0); dst[3] = 255; break;
      case ColorLayout::grey_alpha: dst[0] = dst[1] = dst[2] = at(0); dst[3] = at(1); break;
      case ColorLayout::rgb: dst[0] = at(0); dst[1] = at(1); dst[2] = at(2); dst[3] = 255; break;
      case ColorLayout::rgba: for (unsigned c = 0; c < 4; ++c) dst[c] = at(c); break;
    }
  }
  return out;
}

}  // namespace velumi::image
