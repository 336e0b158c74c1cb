#pragma once
// An owned raster as the decoders produce it: width, height, a pixel format
// (grey, grey with alpha, RGB or RGBA; 8-bit, 16-bit or 32-bit float
// channels) and the tightly packed pixel bytes, rows top to bottom, channels
// interleaved in native byte order. Every later component takes images in
// this one shape; `to_rgba8` brings any of them to the common 8-bit RGBA.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velumi::image {

enum class ColorLayout : std::uint8_t { grey, grey_alpha, rgb, rgba };
enum class ChannelType : std::uint8_t { u8, u16, f32 };

struct PixelFormat {
  ColorLayout layout = ColorLayout::rgba;
  ChannelType channel = ChannelType::u8;

  unsigned channels() const;
  unsigned bytes_per_channel() const;
  unsigned bytes_per_pixel() const { return channels() * bytes_per_channel(); }
  bool operator==(const PixelFormat&) const = default;
};

inline constexpr PixelFormat kRgba8{ColorLayout::rgba, ChannelType::u8};
inline constexpr PixelFormat kRgb8{ColorLayout::rgb, ChannelType::u8};
inline constexpr PixelFormat kGrey8{ColorLayout::grey, ChannelType::u8};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = kRgba8;
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * format.bytes_per_pixel(); }
  bool operator==(const DecodedImage&) const = default;
};

// The image in 8-bit RGBA: 16-bit channels scaled to 8 bits, float channels
// clamped to 0…1 and scaled (no tone mapping: HDR values above 1 saturate),
// grey replicated into R, G and B, a missing alpha set to 255.
DecodedImage to_rgba8(const DecodedImage& image);

}  // namespace velumi::image
