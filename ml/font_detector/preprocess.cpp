#include "ml/font_detector/preprocess.h"

#include <ATen/ATen.h>

#include "base/image/resize.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::font_detector {
namespace {

// An 8-bit crop's colour channels: grey stays grey, RGB(A) becomes RGB.
// Alpha plays no part in the classification, so it is dropped before the
// resize, which treats every channel on its own.
image::DecodedImage colour_channels(const image::DecodedImage& crop) {
  using image::ColorLayout;
  const ColorLayout layout = crop.format.layout;
  if (crop.format.channel == image::ChannelType::u8 && (layout == ColorLayout::grey || layout == ColorLayout::rgb))
    return crop;
  const image::DecodedImage rgba = image::to_rgba8(crop);
  const bool grey = layout == ColorLayout::grey || layout == ColorLayout::grey_alpha;
  image::DecodedImage out{crop.width, crop.height, grey ? image::kGrey8 : image::kRgb8, {}};
  const std::size_t count = std::size_t{crop.width} * crop.height, channels = grey ? 1 : 3;
  out.pixels.resize(count * channels);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t c = 0; c < channels; ++c) out.pixels[i * channels + c] = rgba.pixels[i * 4 + c];
  return out;
}

}  // namespace

Result<at::Tensor> preprocess_font_crop(std::uint32_t side, const image::DecodedImage& crop) {
  // Wider samples are resized at their own depth and only then narrowed to
  // 8 bits, so the filter sees their full precision.
  const image::DecodedImage square =
      crop.format.channel == image::ChannelType::u8
          ? image::resize_image(colour_channels(crop), side, side, image::ResizeFilter::catmull_rom)
          : image::to_rgba8(image::resize_keeping_samples(crop, side, side, image::ResizeFilter::catmull_rom));
  return tensor_try([&] {
    // (S, S, 3) bytes → (3, S, S) floats × 1/255 in one pass; grey fills
    // all three planes, a fourth (alpha) channel is skipped.
    const std::size_t area = std::size_t{side} * side, channels = square.format.channels();
    at::Tensor planes = at::empty({3, side, side}, at::kFloat);
    float* out = planes.data_ptr<float>();
    constexpr float kScale = static_cast<float>(0.00392156862745098);
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint8_t* src = square.pixels.data() + (channels == 1 ? 0 : c);
      float* dst = out + c * area;
      for (std::size_t i = 0; i < area; ++i) dst[i] = static_cast<float>(src[i * channels]) * kScale;
    }
    return planes;
  });
}

}  // namespace velumi::ml::font_detector
