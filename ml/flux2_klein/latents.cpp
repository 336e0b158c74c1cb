/*
 * Turns images, masks and counts into the tensors the model works on, and turns results back into
 * pixels. Functions that start from plain numbers fill a host vector in the exact memory order of
 * the target shape and pass it to one upload helper. The layout functions only reshape and
 * permute, so they stay on the tensor's own device and come in inverse pairs: pack with unpack,
 * patchify with unpatchify. Tensor work runs inside `engine_call`, which hands its outcome back as
 * a `Result`.
 */
#include "ml/flux2_klein/latents.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <ATen/ATen.h>

#include "base/image/resize.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"

namespace velumi::ml::flux2_klein {
namespace {

Result<at::Tensor> upload_latent_values(std::vector<float> values, at::IntArrayRef shape, const ComputeDevice& device) {
  // `from_blob` only borrows the vector's memory, and the vector dies on return. The forced copy
  // matters on the CPU, where `to` could otherwise return a tensor still pointing at it. The
  // blocking transfer finishes before the memory goes. `shape` must multiply out to
  // `values.size()`, as `from_blob` doesn't check it.
  return engine_call([&] {
    return at::from_blob(values.data(), shape, at::kFloat).to(torch_device(device), /*non_blocking=*/false,
                                                               /*copy=*/true);
  });
}

}  // namespace

Result<at::Tensor> image_to_tensor(const image::DecodedImage& rgb8, const ComputeDevice& device) {
  if (rgb8.format != image::kRgb8) return fail("expected an 8-bit RGB image");
  // Widened before multiplying, since a 32-bit product would wrap: 65536 × 65536 would give 0.
  const std::size_t plane = std::size_t{rgb8.width} * rgb8.height;
  if (rgb8.pixels.size() != plane * 3) return fail("image of {}x{} holds {} bytes", rgb8.width, rgb8.height, rgb8.pixels.size());
  std::vector<float> values(plane * 3);
  // Interleaved to planar: with 2 × 1 pixels `plane` is 2, and the green byte of pixel 1 moves
  // from index 4 to index 3. Byte 0 becomes -1 and byte 255 becomes 1.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < plane; ++i) values[c * plane + i] = static_cast<float>(rgb8.pixels[i * 3 + c]) / 127.5f - 1.0f;
  return upload_latent_values(std::move(values), {1, 3, rgb8.height, rgb8.width}, device);
}

Result<image::DecodedImage> tensor_to_image(const at::Tensor& tensor) {
  at::Tensor chw;
  auto prepared = engine_call([&] {
    at::Tensor t = tensor.to(at::kCPU).to(at::kFloat).clamp(-1.0, 1.0);
    // Drops only a batch of one; a larger batch keeps 4 dimensions and fails the rank check below.
    if (t.dim() == 4 && t.size(0) == 1) t = t.squeeze(0);
    return t;
  });
  if (!prepared) return fail(std::move(prepared.error()));
  chw = std::move(*prepared);
  // Tests the channel count only when the rank is right, so other ranks get the rank message
  // instead.
  if (chw.dim() == 3 && chw.size(0) != 3) return fail("expected 3 image channels, found {}", chw.size(0));
  auto checked = engine_call([&] {
    TORCH_CHECK(chw.dim() == 3, "expected a tensor of 3 dimensions (C, H, W), got ", chw.dim());
    // The loop below indexes flat memory, which a permuted or sliced tensor doesn't lay out in C,
    // H, W order.
    return chw.contiguous();
  });
  if (!checked) return fail(std::move(checked.error()));
  const std::int64_t h = checked->size(1), w = checked->size(2);
  image::DecodedImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), image::kRgb8, {}};
  out.pixels.resize(static_cast<std::size_t>(h * w * 3));
  const float* v = checked->data_ptr<float>();
  const std::size_t plane = static_cast<std::size_t>(h * w);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < plane; ++i) {
      // A value of 0.0 gives 127.5 and so 128; the ends -1 and 1 give 0 and 255.
      double p = std::round((static_cast<double>(v[c * plane + i]) + 1.0) * 127.5);  // half away from zero
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
    }
  return out;
}

Result<at::Tensor> pack_latents(const at::Tensor& latent) {
  return engine_call([&] {
    TORCH_CHECK(latent.dim() == 4, "expected a latent of 4 dimensions (B, C, H, W), got ", latent.dim());
    // Channels must move last before the reshape, or a token would mix values of different pixels.
    // [1, 128, 4, 6] becomes [1, 24, 128], where token 8 is row 1, column 2.
    return latent.permute({0, 2, 3, 1}).reshape({latent.size(0), latent.size(2) * latent.size(3), latent.size(1)});
  });
}

Result<at::Tensor> unpack_latents(const at::Tensor& tokens, std::int64_t h, std::int64_t w) {
  // The length is compared only for 3 dimensions; other ranks fall through to the check inside
  // `engine_call`.
  if (tokens.dim() == 3 && tokens.size(1) != h * w)
    return fail("latent sequence length {} does not match packed size {}", tokens.size(1), h * w);
  return engine_call([&] {
    TORCH_CHECK(tokens.dim() == 3, "expected tokens of 3 dimensions (B, N, C), got ", tokens.dim());
    return tokens.reshape({tokens.size(0), h, w, tokens.size(2)}).permute({0, 3, 1, 2});
  });
}

Result<at::Tensor> patchify_latents(const at::Tensor& latent) {
  if (latent.dim() == 4 && (latent.size(2) % 2 != 0 || latent.size(3) % 2 != 0))
    return fail("latent size must be even, got {}x{}", latent.size(2), latent.size(3));
  return engine_call([&] {
    TORCH_CHECK(latent.dim() == 4, "expected a latent of 4 dimensions (B, C, H, W), got ", latent.dim());
    const std::int64_t b = latent.size(0), c = latent.size(1), h = latent.size(2), w = latent.size(3);
    // Splits each side into (cell, offset) and moves both offsets next to the channel: [1, 32, 4,
    // 6] goes through [1, 32, 2, 2, 3, 2] and [1, 32, 2, 2, 2, 3] to [1, 128, 2, 3].
    return latent.reshape({b, c, h / 2, 2, w / 2, 2}).permute({0, 1, 3, 5, 2, 4}).reshape({b, c * 4, h / 2, w / 2});
  });
}

Result<at::Tensor> unpatchify_latents(const at::Tensor& latent) {
  if (latent.dim() == 4 && latent.size(1) % 4 != 0)
    return fail("patchified latent channels must be divisible by 4, got {}", latent.size(1));
  return engine_call([&] {
    TORCH_CHECK(latent.dim() == 4, "expected a latent of 4 dimensions (B, C, H, W), got ", latent.dim());
    const std::int64_t b = latent.size(0), c = latent.size(1), h = latent.size(2), w = latent.size(3);
    // Puts the row offset back behind the row and the column offset behind the column, so the last
    // reshape interleaves them into full-size sides.
    return latent.reshape({b, c / 4, 2, 2, h, w}).permute({0, 1, 4, 2, 5, 3}).reshape({b, c / 4, h * 2, w * 2});
  });
}

Result<at::Tensor> text_position_ids(std::int64_t batch, std::int64_t length, const ComputeDevice& device) {
  // A negative product cast to `size_t` would ask for an enormous vector.
  if (batch < 0 || length < 0) return fail("position ids need non-negative counts, got {}x{}", batch, length);
  // Everything starts at zero, so the loop writes only the fourth value of each row.
  std::vector<float> values(static_cast<std::size_t>(batch * length * 4), 0.0f);
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t j = 0; j < length; ++j) values[static_cast<std::size_t>((b * length + j) * 4 + 3)] = static_cast<float>(j);
  return upload_latent_values(std::move(values), {batch, length, 4}, device);
}

Result<at::Tensor> image_position_ids(std::int64_t batch, std::int64_t h, std::int64_t w, std::int64_t t,
                                      const ComputeDevice& device) {
  if (batch < 0 || h < 0 || w < 0) return fail("position ids need non-negative counts, got {}x{}x{}", batch, h, w);
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(batch * h * w * 4));
  // Rows outside, columns inside, as in `pack_latents`: with w = 6, token 8 gets (t, 1, 2, 0).
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t row = 0; row < h; ++row)
      for (std::int64_t col = 0; col < w; ++col)
        values.insert(values.end(), {static_cast<float>(t), static_cast<float>(row), static_cast<float>(col), 0.0f});
  return upload_latent_values(std::move(values), {batch, h * w, 4}, device);
}

Result<at::Tensor> mask_to_latent(const image::DecodedImage& grey8, std::int64_t h, std::int64_t w,
                                  const ComputeDevice& device) {
  if (grey8.format != image::kGrey8) return fail("expected an 8-bit grey mask");
  // Must come before the casts to unsigned below, which would turn a negative size into a huge
  // one.
  if (h <= 0 || w <= 0) return fail("latent mask size must be positive, got {}x{}", h, w);
  image::DecodedImage small = image::resize_image(grey8, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                                  image::ResizeFilter::triangle);
  std::vector<float> values(small.pixels.size());
  // The resize has already rounded to bytes, so weights are multiples of 1/255.
  std::transform(small.pixels.begin(), small.pixels.end(), values.begin(),
                 [](std::uint8_t p) { return static_cast<float>(p) / 255.0f; });
  return upload_latent_values(std::move(values), {1, h * w, 1}, device);
}

}  // namespace velumi::ml::flux2_klein
