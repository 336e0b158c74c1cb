#pragma once
// Resampling 8-bit images with the filters the models' pre-processing
// and the thumbnails name. The resampler is separable: one vertical pass into
// a float buffer, then one horizontal pass, each output sample taking the
// normalised filter weights of the input samples within the filter's support
// (widened by the scale factor when shrinking). Channels are filtered
// independently, straight (not premultiplied) alpha, as the models were
// trained on; results are clamped to 0…255 and rounded to nearest.

#include <cstdint>
#include <span>

#include "base/image/decoded_image.h"

namespace velumi::image {

enum class ResizeFilter : std::uint8_t {
  nearest,      // box of support 0: the input pixel under the output centre
  triangle,     // linear, support 1
  catmull_rom,  // cubic with B = 0, C = 0.5, support 2
  gaussian,     // sigma 0.5, support 3
  lanczos3,     // windowed sinc, support 3
};

// `rgba8` resized to `width` × `height`. Other pixel formats go through
// `to_rgba8` first; the same size returns a copy; an empty size gives an
// empty image.
DecodedImage resize_rgba8(const DecodedImage& rgba8, std::uint32_t width, std::uint32_t height,
                          ResizeFilter filter);

// `image` resized in its own layout when its channels are 8-bit (grey stays
// grey); 16-bit and float images come back as 8-bit RGBA.
DecodedImage resize_image(const DecodedImage& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter);

// `image` resized in its own layout and sample type: 16-bit samples are
// rounded and clamped to 16 bits, float samples kept as computed, so a
// narrowing that follows sees the full precision of the resize.
DecodedImage resize_keeping_samples(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                                    ResizeFilter filter);

// The window of `window_width` × `window_height` output pixels at (x, y) of
// `resize_image(image, width, height, filter)` (clamped to that size), worked
// out alone: the same bytes for the cost of the window.
DecodedImage resize_image_window(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                                 ResizeFilter filter, std::uint32_t x, std::uint32_t y, std::uint32_t window_width,
                                 std::uint32_t window_height);

// Pixels that the caller keeps, in the layout of `DecodedImage`.
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = kRgba8;
  std::span<const std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * format.bytes_per_pixel(); }
};

// The same window of pixels held elsewhere: 8-bit images are read where they
// are, so that bands of one image can be resized side by side without a
// copy of it.
DecodedImage resize_image_window(const ImageView& image, std::uint32_t width, std::uint32_t height,
                                 ResizeFilter filter, std::uint32_t x, std::uint32_t y, std::uint32_t window_width,
                                 std::uint32_t window_height);

// The size that fits `width` × `height` inside `max_side` on its long side,
// keeping the proportions; images already small enough keep their size.
// The scale s = max_side / long side is taken in 32-bit floats, the box
// (width·s, height·s) rounded half away from zero and at least 1, then the
// image fitted to the box with r = min(box / size) in doubles, rounded the
// same way. Thumbnails use it.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

}  // namespace velumi::image
