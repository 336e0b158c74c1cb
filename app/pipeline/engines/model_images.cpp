#include "app/pipeline/engines/model_images.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velumi::app::pipeline::engines {

ml::Image model_page_image(const store::DecodedImage& page) {
  store::DecodedImage rgba = store::to_rgba8(page);
  return ml::Image{.width = rgba.width, .height = rgba.height, .format = ml::PixelFormat::rgba8,
                   .pixels = std::move(rgba.pixels)};
}

store::DecodedImage stored_mask_image(ml::Image mask) {
  // The detectors' masks are gray already; any other layout keeps its first channel.
  if (mask.format != ml::PixelFormat::gray8) {
    const std::size_t channels = mask.channels();
    std::vector<std::uint8_t> gray(std::size_t(mask.width) * mask.height);
    for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = mask.pixels[i * channels];
    mask.pixels = std::move(gray);
  }
  return store::DecodedImage{.width = mask.width, .height = mask.height, .format = store::kGrey8,
                             .pixels = std::move(mask.pixels)};
}

}  // namespace velumi::app::pipeline::engines
