#include "ml/font_detector/preprocess.h"

#include <ATen/ATen.h>

#include "base/image/resize.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::font_detector {

Result<at::Tensor> preprocess_font_crop(std::uint32_t side, const image::DecodedImage& crop) {
  // 8-bit crops are resized in their own layout, wider ones as 8-bit RGBA.
  const image::DecodedImage square = image::resize_image(crop, side, side, image::ResizeFilter::catmull_rom);
  return tensor_try([&] {
    const auto s = static_cast<std::int64_t>(side);
    const auto channels = static_cast<std::int64_t>(square.format.channels());
    at::Tensor pixels = at::from_blob(const_cast<std::uint8_t*>(square.pixels.data()), {s, s, channels}, at::kByte);
    // RGB(A) keeps its first three channels; grey (with or without alpha) is
    // repeated into all three.
    pixels = channels >= 3 ? pixels.narrow(2, 0, 3) : pixels.narrow(2, 0, 1).expand({s, s, 3});
    return (pixels.to(at::kFloat).permute({2, 0, 1}) * 0.00392156862745098).contiguous();
  });
}

}  // namespace velumi::ml::font_detector
