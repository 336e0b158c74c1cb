#include "app/pipeline/engines/model_images.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velumi::app::pipeline::engines {

ml::Image model_page_image(const store::DecodedImage& page) {
  // An 8-bit page keeps its layout: every detector reads it as RGB, so an
  // RGBA copy of a page without alpha would only cost a quarter more.
  if (page.format.channel == store::ChannelType::u8) {
    const ml::PixelFormat format = [&] {
      switch (page.format.layout) {
        case store::ColorLayout::grey: return ml::PixelFormat::gray8;
        case store::ColorLayout::grey_alpha: return ml::PixelFormat::gray_alpha8;
        case store::ColorLayout::rgb: return ml::PixelFormat::rgb8;
        case store::ColorLayout::rgba: break;
      }
      return ml::PixelFormat::rgba8;
    }();
    return ml::Image{.width = page.width, .height = page.height, .format = format, .pixels = page.pixels};
  }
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
