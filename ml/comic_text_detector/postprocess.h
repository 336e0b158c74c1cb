#pragma once
// Tensor post-processing of the comic text detector: network masks back to
// page-size gray images, the binary text mask of full detection (UNet mask
// and DBNet map combined, closed and dilated), and the prediction tensor
// handed to the box decoder.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_detector/boxes.h"
#include "ml/image/image.h"

namespace velumi::ml::comic_text_detector {

// 60 / 255 as a 32-bit float: a combined map value at least this is text.
inline constexpr float kMaskThreshold = 0.23529412f;

// A [rows, cols] tensor to a gray image of width × height: each value clamped
// to 0 … 1 (NaN → 0), times 255, rounded half away from zero; resized with
// the image's nearest filter when the sizes differ.
Result<Image> mask_tensor_to_gray_image(const at::Tensor& mask, std::uint32_t width, std::uint32_t height);

// The page's binary text mask from the UNet mask [1, 1, h, w] and the DBNet
// map [1, 2, h′, w′] (probability, threshold).
Result<Image> postprocess_mask(const at::Tensor& unet_mask, const at::Tensor& dbnet_map, const PageGeometry& geometry);

// Maximum over every (2r + 1) × (2r + 1) window of `x` [1, 1, h, w], pixels
// outside counting as 0.
at::Tensor dilate_mask_tensor(const at::Tensor& x, std::int64_t radius);
// Dilation then erosion by a (2r + 1) square of a 0/1 mask; outside pixels
// count as text in the erosion, so the border never erodes the mask.
at::Tensor close_mask_tensor(const at::Tensor& x, std::int64_t radius);

// [1, N, K] predictions → per-class candidates (see `decode_boxes`).
Result<std::vector<std::vector<CandidateBox>>> decode_predictions(const at::Tensor& predictions,
                                                                  const PageGeometry& geometry);

}  // namespace velumi::ml::comic_text_detector
