// Fuzz target: the operations on decoded images that take rectangles and
// sizes from callers (a text node's box, a mask rectangle, a model's input
// size): crop, resize and a window of a resize, on images of every pixel
// format, empty ones included. Input: a header of 14 bytes (format, width,
// height, the crop's rectangle, the resize's size and filter, the window's
// rectangle), then pixel bytes, repeated to fill the image.
//  - a crop is the rectangle clipped to the image, row for row the image's
//    own bytes;
//  - a resize has the size asked for and its format's length;
//  - a window is that part of the whole resize, from the image and from a
//    view of its pixels alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/fuzz/require.h"
#include "base/image/crop.h"
#include "base/image/resize.h"

namespace {

using namespace velumi::image;
using velumi::fuzz::require;

constexpr std::size_t kHeader = 14;

PixelFormat format_of(std::uint8_t byte) {
  const auto layout = static_cast<ColorLayout>(byte % 4);
  const auto channel = static_cast<ChannelType>((byte / 4) % 3);
  return {layout, channel};
}

void check_crop(const DecodedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  const DecodedImage crop = crop_image(image, x, y, w, h);
  const std::uint32_t x0 = std::min(x, image.width), y0 = std::min(y, image.height);
  require(crop.width == std::min(w, image.width - x0) && crop.height == std::min(h, image.height - y0));
  require(crop.format == image.format && crop.pixels.size() == crop.row_bytes() * crop.height);
  for (std::uint32_t row = 0; row < crop.height && crop.row_bytes() > 0; ++row)
    require(std::memcmp(crop.pixels.data() + row * crop.row_bytes(),
                        image.pixels.data() + (y0 + row) * image.row_bytes() + x0 * image.format.bytes_per_pixel(),
                        crop.row_bytes()) == 0);
}

void check_resize(const DecodedImage& image, std::uint32_t to_w, std::uint32_t to_h, ResizeFilter filter,
                  const std::uint8_t* window) {
  const DecodedImage whole = resize_image(image, to_w, to_h, filter);
  require(whole.width == to_w && whole.height == to_h && whole.pixels.size() == whole.row_bytes() * to_h);
  const DecodedImage kept = resize_keeping_samples(image, to_w, to_h, filter);
  require(kept.width == to_w && kept.height == to_h && kept.format == image.format);
  require(kept.pixels.size() == kept.row_bytes() * to_h);

  const std::uint32_t x = window[0], y = window[1], w = window[2], h = window[3];
  const DecodedImage part = resize_image_window(image, to_w, to_h, filter, x, y, w, h);
  const ImageView view{image.width, image.height, image.format, image.pixels};
  require(resize_image_window(view, to_w, to_h, filter, x, y, w, h) == part);
  require(part == crop_image(whole, x, y, w, h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  // Small sides keep an input fast; 0 makes the empty images callers can meet.
  DecodedImage image{data[1] % 48u, data[2] % 48u, format_of(data[0]), {}};
  image.pixels.resize(image.row_bytes() * image.height);
  const std::span<const std::uint8_t> fill(data + kHeader, size - kHeader);
  for (std::size_t i = 0; i < image.pixels.size() && !fill.empty(); ++i) image.pixels[i] = fill[i % fill.size()];

  check_crop(image, data[3], data[4], data[5], data[6]);
  const auto filter = static_cast<ResizeFilter>(data[9] % 5);
  check_resize(image, data[7] % 96u, data[8] % 96u, filter, data + 10);
  return 0;
}
