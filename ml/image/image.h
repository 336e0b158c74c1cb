#pragma once
// The 8-bit images the detectors take and give: a page in any of four pixel
// layouts, and gray masks (one byte per pixel). Rows run top to bottom,
// channels are interleaved. Kept small and free of the tensor engine so that
// the pipeline can hold masks and pages without including it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velumi::ml {

enum class PixelFormat : std::uint8_t { gray8, gray_alpha8, rgb8, rgba8 };

std::size_t channel_count(PixelFormat format);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::rgba8;
  std::vector<std::uint8_t> pixels;  // width × height × channel_count(format) bytes

  // A black (all-zero) image.
  static Image zeros(std::uint32_t width, std::uint32_t height, PixelFormat format);

  std::size_t channels() const { return channel_count(format); }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * channels(); }
  bool empty() const { return width == 0 || height == 0; }
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return pixels.data() + y * row_bytes() + x * channels(); }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + y * row_bytes() + x * channels();
  }

  bool operator==(const Image&) const = default;
};

// 8-bit RGB: gray is repeated in the three channels, alpha is dropped.
Image to_rgb8(const Image& image);
// `image` itself when it is 8-bit RGB already, else `to_rgb8` of it kept in
// `converted`: a page is not copied only to be read.
const Image& as_rgb8(const Image& image, Image& converted);

// The pixels x … x + width − 1, y … y + height − 1, clipped to the image, in
// a new image of the same format (empty when nothing is left).
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Nearest-neighbour resize that samples at pixel centres: output (x, y) takes
// input (min(⌊(x + 0.5)·rx⌋, w − 1), min(⌊(y + 0.5)·ry⌋, h − 1)) with
// rx = w / width and ry = h / height, all in 32-bit floats.
Image resize_nearest(const Image& image, std::uint32_t width, std::uint32_t height);

// The input index that resize_nearest samples for each of the `target`
// output indices along an axis of `source` pixels (source > 0).
std::vector<std::uint32_t> nearest_source_indices(std::uint32_t source, std::uint32_t target);

}  // namespace velumi::ml
