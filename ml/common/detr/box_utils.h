#pragma once
// Box and mask helpers of the detection-transformer decoders. Boxes are
// (cx, cy, w, h), fractions of the image or grid they refer to; reference
// boxes travel in logit space, a sigmoid activates them and
// `inverse_sigmoid` maps them back.

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml {

// ln(c / (1 − c)) with c = x clamped to [1e-5, 1 − 1e-5], computed in F32 and
// returned in x's element type.
at::Tensor inverse_sigmoid(const at::Tensor& x);

// Mask logits [B, Q, H, W] from query embeddings [B, Q, C] and mask features
// [B, C, H, W]: a batched product, no activation. Different B or C fails with
// "mask projection mismatch: query (B, Q, C) vs feat (B', C', H, W)".
Result<at::Tensor> project_masks(const at::Tensor& queries, const at::Tensor& features);

// One F32 box [B, Q, 4] per mask of logits [B, Q, H, W], enclosing every
// pixel whose logit is above 0 (pixel x covers [x, x + 1)), as fractions of
// the grid; a mask without such a pixel gives (0, 0, 0, 0).
at::Tensor boxes_from_masks(const at::Tensor& logits);

}  // namespace velumi::ml
