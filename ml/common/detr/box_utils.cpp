/*
 * Stateless tensor helpers that move between masks, boxes and logits. Query embeddings and a
 * feature map become mask logits, and such logits can be read back as normalised boxes by reducing
 * each mask to its occupied rows and columns. Only the mask projection checks its shapes and
 * reports a mismatch as a failed Result; the other two return plain tensors and expect well-formed
 * input.
 */
#include "ml/common/detr/box_utils.h"

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml {

at::Tensor inverse_sigmoid(const at::Tensor& x) {
  // The clamp keeps the quotient and the logarithm finite: x = 0 gives about −11.5 and x = 1 about
  // 11.5.
  at::Tensor c = x.to(at::kFloat).clamp(1e-5, 0.99999);
  return at::log(c / (c * -1.0 + 1.0)).to(x.scalar_type());
}

Result<at::Tensor> project_masks(const at::Tensor& queries, const at::Tensor& features) {
  if (queries.dim() != 3 || features.dim() != 4)
    return fail("mask projection takes query embeddings of rank 3 and mask features of rank 4, got ranks {} and {}",
                queries.dim(), features.dim());
  const std::int64_t b = queries.size(0), q = queries.size(1), c = queries.size(2);
  const std::int64_t fb = features.size(0), fc = features.size(1), h = features.size(2), w = features.size(3);
  if (b != fb || c != fc)
    return fail("mask projection mismatch: query ({}, {}, {}) vs feat ({}, {}, {}, {})", b, q, c, fb, fc, h, w);
  return engine_result([&]() -> Result<at::Tensor> {
    return at::bmm(queries, features.reshape({b, c, h * w})).reshape({b, q, h, w});
  });
}

at::Tensor boxes_from_masks(const at::Tensor& logits) {
  // The extreme pixels of a mask are the extreme rows and columns that hold
  // any: one comparison pass over the masks, two reductions, then work on
  // rows and columns only.
  const std::int64_t h = logits.size(2), w = logits.size(3);
  const at::Tensor fg = logits > 0;
  const at::Tensor rows = fg.any(-1);  // [B, Q, H]
  const at::Tensor cols = fg.any(-2);  // [B, Q, W]
  const auto options = at::TensorOptions().dtype(at::kFloat).device(logits.device());
  auto extent = [&](const at::Tensor& present, std::int64_t n) {
    const at::Tensor index = at::arange(n, options).view({1, 1, n});
    // Absent positions count as n for the minimum and 0 for the maximum, so they cannot beat a
    // present one. With columns 2 to 4 of 8 set, low is 2 and high is 5, giving centre 0.4375 and
    // width 0.375.
    const at::Tensor low = at::where(present, index, static_cast<double>(n)).amin(-1);
    const at::Tensor high = at::where(present, index + 1, 0.0).amax(-1);
    return std::pair{low, high};
  };
  const auto [x_min, x_max] = extent(cols, w);
  const auto [y_min, y_max] = extent(rows, h);
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  at::Tensor boxes = at::stack({(x_min + x_max) * (0.5 / wd), (y_min + y_max) * (0.5 / hd),
                                (x_max - x_min) * (1.0 / wd), (y_max - y_min) * (1.0 / hd)},
                               -1);
  // A mask with no pixel leaves low = n and high = 0, which would read as centre 0.5 and size −1.
  const at::Tensor non_empty = rows.any(-1).unsqueeze(-1).expand_as(boxes);
  return at::where(non_empty, boxes, 0.0);
}

}  // namespace velumi::ml
