/*
 * Scales a decoded image down to thumbnail size and encodes it as WebP, converting it to 8-bit
 * RGBA first when needed.
 */
#include "rpc/routes/snapshot_thumbnail.h"

#include <algorithm>
#include <cmath>

#include "base/image/encode.h"

namespace velumi::rpc {
namespace {

// Half away from zero, at least 1.
std::uint32_t round_side(double value) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(value)));
}

}  // namespace

image::ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const float scale = static_cast<float>(thumbnail_max_side) / static_cast<float>(std::max(width, height));
  // A longer side of exactly 320 gives 1.0 and keeps its size.
  if (!(scale < 1.0f)) return {width, height};
  const std::uint32_t box_width = round_side(static_cast<float>(width) * scale);
  const std::uint32_t box_height = round_side(static_cast<float>(height) * scale);
  // Rounding the box may have changed its ratio, so the tighter side decides: 1000 × 332 gives a
  // 320 × 106 box, 106 / 332 is the smaller ratio, and the result is 319 × 106.
  const double ratio = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  return {round_side(width * ratio), round_side(height * ratio)};
}

Result<std::vector<std::uint8_t>> make_thumbnail(const image::DecodedImage& image) {
  // Checked first, since thumbnail_size divides by both sides.
  if (image.width == 0 || image.height == 0) return fail("failed to make a thumbnail of an empty image");
  // Recurses once, which relies on to_rgba8 returning kRgba8.
  if (image.format != image::kRgba8) return make_thumbnail(image::to_rgba8(image));
  // Scaled from the image itself: a page's pixels are never copied whole.
  const image::ImageSize size = thumbnail_size(image.width, image.height);
  if (size.width == image.width && size.height == image.height)
    return VELUMI_TRY_CONTEXT(image::encode_webp_lossless(image), "failed to encode the thumbnail");
  const image::DecodedImage scaled = image::resize_rgba8(image, size.width, size.height, image::ResizeFilter::triangle);
  return VELUMI_TRY_CONTEXT(image::encode_webp_lossless(scaled), "failed to encode the thumbnail");
}

}  // namespace velumi::rpc
