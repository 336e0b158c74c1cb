#include "base/image/codecs/codecs.h"

#include <algorithm>

namespace velumi::image::codecs {

Result<void> check_size(std::string_view format, std::uint32_t width, std::uint32_t height,
                        unsigned bytes_per_pixel, std::uint64_t limit) {
  if (width == 0 || height == 0) return fail("{} image has no pixels ({}x{})", format, width, height);
  bytes_per_pixel = std::max(bytes_per_pixel, 1u);
  const std::uint64_t needed = std::uint64_t{width} * height * bytes_per_pixel;
  // width · height always fits 64 bits; the product with the bytes per
  // pixel may not, which the division check catches.
  if (needed / bytes_per_pixel / width != height || needed > limit)
    return fail("{} image of {}x{} pixels needs more than the decoder's limit of {} bytes", format, width,
                height, limit);
  return {};
}

}  // namespace velumi::image::codecs
