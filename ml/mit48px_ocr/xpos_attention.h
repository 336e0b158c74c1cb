#pragma once
// Multi-head attention with relative positions (xPos): no position embedding
// anywhere in the network; instead every feature pair of a query or key is
// rotated by an angle that grows with its row, and scaled by
// scale[j]^(position / 320) (queries) or its reciprocal (keys), so that a
// query–key product depends on their distance. Width 320, 4 heads of 80.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::mit48px_ocr {

inline constexpr std::int64_t kModelWidth = 320;
inline constexpr std::int64_t kHeads = 4;
inline constexpr std::int64_t kHeadWidth = 80;

struct Xpos {
  at::Tensor scale;  // (kHeadWidth / 2), one base per feature pair
  double scale_base = 320;

  // x (B′, L, D): positions −⌊T/2⌋ … T − 1 − ⌊T/2⌋ with T = offset + L, of
  // which the last L rows are used; with `downscale` the reciprocal scale.
  // The rotation runs in F32 and the result takes x's element type.
  at::Tensor apply(const at::Tensor& x, std::int64_t offset, bool downscale) const;
};

// (x[2j], x[2j+1]) → (−x[2j+1], x[2j]) along the last axis.
at::Tensor rotate_pairs(const at::Tensor& x);
// (L, D/2) → (L, D): every value written to two neighbouring columns.
at::Tensor interleave_twice(const at::Tensor& table);
// x · interleave(cos · scale) + rotate_pairs(x) · interleave(sin · scale);
// the tables are (L, D/2) and broadcast over x's first axis.
at::Tensor apply_xpos_rotation(const at::Tensor& x, const at::Tensor& sin, const at::Tensor& cos,
                               const at::Tensor& scale);

// Projected keys and values in head layout (B·4, Lk, 80), head h of batch row
// b at row b·4 + h; keys already carry their positions (offset 0).
struct AttentionKeys {
  at::Tensor keys;
  at::Tensor values;
};

struct XposAttention {
  Linear k_proj;
  Linear v_proj;
  Linear q_proj;
  Linear out_proj;
  Xpos xpos;

  // 80^−0.5, applied to the projected queries.
  static constexpr double kScaling = 0.11180339887498948;

  // "k_proj", "v_proj", "q_proj", "out_proj", then "xpos.scale".
  static Result<XposAttention> load(const WeightStore& weights);

  // query (B, Lq, E), key and value (B, Lk, E), mask (B, Lk) where a value
  // other than 0 excludes that key; queries are placed at `offset`.
  // Fails with "unexpected attention dim: {E}" unless E is 320.
  Result<at::Tensor> forward(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                             const std::optional<at::Tensor>& mask, std::int64_t offset) const;

  // The two halves of `forward`, for a memory that many queries attend to:
  // the keys and values once, then any number of `attend` calls on them.
  AttentionKeys project_keys(const at::Tensor& key, const at::Tensor& value) const;
  Result<at::Tensor> attend(const at::Tensor& query, const AttentionKeys& keys, const std::optional<at::Tensor>& mask,
                            std::int64_t offset) const;
};

}  // namespace velumi::ml::mit48px_ocr
