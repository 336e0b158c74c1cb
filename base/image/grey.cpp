/*
 * Reduces RGB and RGBA images to grey by a weighted sum, in the channel type they came in. to_grey
 * picks the output layout and sizes the buffer, then runs one loop instantiated for the sample
 * type, which copies alpha across untouched.
 */
#include "base/image/grey.h"

#include <cstring>

namespace velumi::image {
namespace {

// The weights add up to the divisor, so equal channels keep their value and white stays white.
constexpr std::uint32_t kLumaRed = 2126, kLumaGreen = 7152, kLumaBlue = 722, kLumaDivisor = 10000;

// Samples lie in a byte buffer, so they are copied rather than read through a cast pointer, which
// would break aliasing rules.
template <class T>
T load_sample(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store_sample(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
T luma(T r, T g, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return (static_cast<T>(kLumaRed) * r + static_cast<T>(kLumaGreen) * g + static_cast<T>(kLumaBlue) * b) /
           static_cast<T>(kLumaDivisor);
  } else {
    // Computed in 32 bits: the largest 16-bit sum, 10000 × 65535 = 655,350,000, fits. For 8-bit
    // (100, 150, 200) the sum is 1,429,800, giving 142.
    return static_cast<T>((kLumaRed * r + kLumaGreen * g + kLumaBlue * b) / kLumaDivisor);
  }
}

// T must match the channel type of both images, as the offsets within a pixel are multiples of its
// size.
template <class T>
void grey_pixels(const DecodedImage& image, DecodedImage& out, bool alpha) {
  const std::size_t count = std::size_t{image.width} * image.height;
  const unsigned in_step = image.format.bytes_per_pixel(), out_step = out.format.bytes_per_pixel();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* src = image.pixels.data() + i * in_step;
    std::uint8_t* dst = out.pixels.data() + i * out_step;
    store_sample<T>(dst, luma(load_sample<T>(src), load_sample<T>(src + sizeof(T)), load_sample<T>(src + 2 * sizeof(T))));
    if (alpha) store_sample<T>(dst + sizeof(T), load_sample<T>(src + 3 * sizeof(T)));
  }
}

}  // namespace

DecodedImage to_grey(const DecodedImage& image) {
  const ColorLayout layout = image.format.layout;
  if (layout == ColorLayout::grey || layout == ColorLayout::grey_alpha) return image;
  const bool alpha = layout == ColorLayout::rgba;
  DecodedImage out{image.width, image.height,
                   PixelFormat{alpha ? ColorLayout::grey_alpha : ColorLayout::grey, image.format.channel}, {}};
  out.pixels.resize(out.row_bytes() * image.height);
  switch (image.format.channel) {
    case ChannelType::u8: grey_pixels<std::uint8_t>(image, out, alpha); break;
    case ChannelType::u16: grey_pixels<std::uint16_t>(image, out, alpha); break;
    case ChannelType::f32: grey_pixels<float>(image, out, alpha); break;
  }
  return out;
}

}  // namespace velumi::image
