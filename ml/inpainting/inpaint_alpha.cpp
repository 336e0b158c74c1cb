/*
 * Splits the alpha bytes off an RGBA image and later joins them to an RGB one, first replacing the
 * alpha under the mask when the pixels around it are mostly transparent. The median comes from a
 * histogram of the ring, so nothing is sorted. Colour image, saved alpha and mask must have the
 * same size, because one index reads all three.
 */
#include "ml/inpainting/inpaint_alpha.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::ml::inpainting {
namespace {

constexpr std::uint32_t kRingRadius = 7;

// The k-th smallest value (from 0) of a byte histogram.
std::uint32_t kth_value(const std::array<std::uint64_t, 256>& counts, std::uint64_t k) {
  std::uint64_t seen = 0;
  for (std::uint32_t v = 0; v < 256; ++v) {
    seen += counts[v];
    if (seen > k) return v;
  }
  return 255;
}

}  // namespace

image::DecodedImage extract_alpha_channel(const image::DecodedImage& rgba) {
  image::DecodedImage alpha = filled_image(rgba.width, rgba.height, image::kGrey8, 0);
  for (std::size_t i = 0; i < alpha.pixels.size(); ++i) alpha.pixels[i] = rgba.pixels[i * 4 + 3];
  return alpha;
}

image::DecodedImage restore_alpha(const image::DecodedImage& rgb, const image::DecodedImage& alpha,
                                  const image::DecodedImage& mask) {
  const std::size_t count = std::size_t(rgb.width) * rgb.height;
  std::vector<std::uint8_t> out_alpha = alpha.pixels;
  // The growth goes into a new image, so the original mask is still there to be subtracted when
  // the ring is counted.
  const image::DecodedImage grown = dilate_square(mask, kRingRadius);
  std::array<std::uint64_t, 256> ring{};
  std::uint64_t ring_size = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (grown.pixels[i] != 0 && mask.pixels[i] == 0) ++ring[alpha.pixels[i]], ++ring_size;
  if (ring_size > 0) {
    // Integer division rounds down: middle values 10 and 13 give 11. The check for an empty ring
    // comes first because ring_size / 2 - 1 would wrap at 0.
    const std::uint32_t median = ring_size % 2 == 1
                                     ? kth_value(ring, ring_size / 2)
                                     : (kth_value(ring, ring_size / 2 - 1) + kth_value(ring, ring_size / 2)) / 2;
    if (median < 128)
      for (std::size_t i = 0; i < count; ++i)
        if (mask.pixels[i] != 0) out_alpha[i] = std::uint8_t(median);
  }
  image::DecodedImage out{rgb.width, rgb.height, image::kRgba8, std::vector<std::uint8_t>(count * 4)};
  for (std::size_t i = 0; i < count; ++i) {
    std::copy_n(rgb.pixels.data() + i * 3, 3, out.pixels.data() + i * 4);
    out.pixels[i * 4 + 3] = out_alpha[i];
  }
  return out;
}

}  // namespace velumi::ml::inpainting
