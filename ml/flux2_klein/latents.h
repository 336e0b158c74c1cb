#pragma once
// The pure tensor conversions of the generative inpainting: RGB images to the
// autoencoder's [-1, 1] input and back, latent grids to token sequences and
// back, the 2×2 fold of latent pixels into channels, position ids and the
// latent-resolution mask.
//
// One token order everywhere: token n of an h × w grid is the latent pixel at
// row n / w, column n % w, so a token, its position id and its mask weight
// line up. After folding, channel c·4 + dy·2 + dx of pixel (y, x) holds
// channel c of pixel (2y + dy, 2x + dx).

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"

namespace velumi::ml::flux2_klein {

// An 8-bit RGB image W × H as [1, 3, H, W] planar F32, p / 127.5 − 1.
Result<at::Tensor> image_to_tensor(const image::DecodedImage& rgb8, const ComputeDevice& device);
// [1, 3, H, W] or [3, H, W] of any type and device back to 8-bit RGB:
// clamped to [-1, 1], round((v + 1) · 127.5) half away from zero.
Result<image::DecodedImage> tensor_to_image(const at::Tensor& tensor);

// [B, C, H, W] → [B, H·W, C].
Result<at::Tensor> pack_latents(const at::Tensor& latent);
// [B, h·w, C] → [B, C, h, w].
Result<at::Tensor> unpack_latents(const at::Tensor& tokens, std::int64_t h, std::int64_t w);
// [B, C, H, W] → [B, 4C, H/2, W/2].
Result<at::Tensor> patchify_latents(const at::Tensor& latent);
// [B, C, H, W] → [B, C/4, 2H, 2W], the inverse of `patchify_latents`.
Result<at::Tensor> unpatchify_latents(const at::Tensor& latent);

// [batch, length, 4] of (0, 0, 0, j).
Result<at::Tensor> text_position_ids(std::int64_t batch, std::int64_t length, const ComputeDevice& device);
// [batch, h·w, 4] of (t, row, col, 0) in token order.
Result<at::Tensor> image_position_ids(std::int64_t batch, std::int64_t h, std::int64_t w, std::int64_t t,
                                      const ComputeDevice& device);
// An 8-bit grey mask of any size resized to w × h with the triangle filter,
// as [1, h·w, 1] weights in [0, 1].
Result<at::Tensor> mask_to_latent(const image::DecodedImage& grey8, std::int64_t h, std::int64_t w,
                                  const ComputeDevice& device);

}  // namespace velumi::ml::flux2_klein
