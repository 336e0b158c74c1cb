/*
 * Turns crops into the encoder's input tensor. Each crop is reduced to one grey byte per pixel,
 * sampled to the model's size while still bytes, then moved to the device, scaled, spread over
 * three channels and normalised. `preprocess_images` does this crop by crop and joins the results
 * in crop order.
 */
#include "ml/manga_ocr/preprocess.h"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "base/image/grey.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::manga_ocr {
namespace {

constexpr double kByteScale = 0.00392156862745098;  // 1 / 255

// The crop's grey values in 8 bits, one byte a pixel: wider samples are
// narrowed as the 8-bit conversion narrows them, alpha is dropped.
std::vector<std::uint8_t> grey_bytes(const image::DecodedImage& crop) {
  // A wide grey image goes through RGBA, which repeats the grey value in its colour channels;
  // `step` then reads just the first sample of each pixel.
  image::DecodedImage grey = image::to_grey(crop);
  if (grey.format.channel != image::ChannelType::u8) grey = image::to_rgba8(grey);
  const std::size_t step = grey.format.channels();
  // Widened before multiplying, so the pixel count is not computed in 32 bits.
  std::vector<std::uint8_t> bytes(std::size_t{grey.width} * grey.height);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = grey.pixels[i * step];
  return bytes;
}

}  // namespace

std::vector<std::int64_t> nearest_source_indices(std::uint32_t length, std::uint32_t size) {
  // Length 5 to size 3 has ratio 1.67 and picks 0, 1, 3; length 2 to size 4 picks 0, 0, 1, 1.
  // `length` must be at least 1, as `length - 1` is unsigned and would wrap.
  const double ratio = static_cast<double>(length) / static_cast<double>(size);
  std::vector<std::int64_t> indices(size);
  for (std::uint32_t i = 0; i < size; ++i)
    indices[i] = std::min<std::int64_t>(length - 1, static_cast<std::int64_t>(std::floor(i * ratio)));
  return indices;
}

Result<at::Tensor> preprocess_single_image(const image::DecodedImage& crop, const PreprocessorConfig& config,
                                           c10::Device device, c10::ScalarType dtype) {
  LogSpan span(kLogTarget, "preprocess_single_image");
  if (crop.width == 0 || crop.height == 0) return fail("cannot recognise an empty crop ({}×{})", crop.width, crop.height);
  // `from_blob` borrows these bytes without copying, so the vector has to outlive the work in the
  // lambda; the returned tensor has its own storage.
  std::vector<std::uint8_t> grey = grey_bytes(crop);
  return tensor_try([&] {
    at::Tensor x = at::from_blob(grey.data(), {crop.height, crop.width}, at::kByte);
    // Nearest neighbour picks whole pixels, so it can pick them before the
    // bytes become floats.
    if (config.do_resize) {
      auto index = [&](std::uint32_t length) { return at::tensor(nearest_source_indices(length, config.size), at::kLong); };
      x = x.index_select(0, index(crop.height)).index_select(1, index(crop.width));
    }
    // Bytes are moved before they become floats, a quarter of the data to transfer. `expand` only
    // views the single grey plane three times.
    x = (x.to(device).to(at::kFloat) * kByteScale).expand({1, 3, x.size(0), x.size(1)});
    if (config.do_normalize) {
      // A copy, so that zeros can be replaced without touching the shared configuration. With mean
      // and deviation 0.5, byte 255 becomes 1 and byte 0 becomes −1.
      std::array<float, 3> deviation = config.image_std;
      for (float& d : deviation)
        if (d == 0.0f) d = 1.0f;
      const auto options = at::TensorOptions().dtype(at::kFloat);
      const at::Tensor mean = at::tensor(at::ArrayRef<float>(config.image_mean), options).view({1, 3, 1, 1}).to(device);
      const at::Tensor std = at::tensor(at::ArrayRef<float>(deviation), options).view({1, 3, 1, 1}).to(device);
      x = (x - mean) / std;
    }
    // Without normalisation x is still the expanded view; `contiguous` gives it three real
    // channels.
    return x.to(dtype).contiguous();
  });
}

Result<at::Tensor> preprocess_images(std::span<const image::DecodedImage> crops, const PreprocessorConfig& config,
                                     c10::Device device, c10::ScalarType dtype) {
  LogSpan span(kLogTarget, "preprocess_images");
  std::vector<at::Tensor> tensors;
  tensors.reserve(crops.size());
  for (const image::DecodedImage& crop : crops)
    tensors.push_back(VELUMI_TRY_VALUE(preprocess_single_image(crop, config, device, dtype)));
  // Joining needs equal heights and widths, which resizing ensures; with `do_resize` off the crops
  // must already share one size.
  return tensor_try([&] { return at::cat(tensors, 0); });
}

}  // namespace velumi::ml::manga_ocr
