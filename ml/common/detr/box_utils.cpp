#include "ml/common/detr/box_utils.h"

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml {

at::Tensor inverse_sigmoid(const at::Tensor& x) {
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
  const std::int64_t h = logits.size(2), w = logits.size(3);
  at::Tensor fg = logits > 0;
  const auto options = at::TensorOptions().dtype(at::kFloat).device(logits.device());
  at::Tensor xs = at::arange(w, options).view({1, 1, 1, w}).expand_as(logits);
  at::Tensor ys = at::arange(h, options).view({1, 1, h, 1}).expand_as(logits);
  auto reduce_min = [](const at::Tensor& t) { return t.amin(-1, true).amin(-2, true); };
  auto reduce_max = [](const at::Tensor& t) { return t.amax(-1, true).amax(-2, true); };
  at::Tensor x_min = reduce_min(at::where(fg, xs, static_cast<double>(w)));
  at::Tensor y_min = reduce_min(at::where(fg, ys, static_cast<double>(h)));
  at::Tensor x_max = reduce_max(at::where(fg, xs + 1, 0.0));
  at::Tensor y_max = reduce_max(at::where(fg, ys + 1, 0.0));
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  at::Tensor boxes = at::stack({((x_min + x_max) * (0.5 / wd)).squeeze(-1).squeeze(-1),
                                ((y_min + y_max) * (0.5 / hd)).squeeze(-1).squeeze(-1),
                                ((x_max - x_min) * (1.0 / wd)).squeeze(-1).squeeze(-1),
                                ((y_max - y_min) * (1.0 / hd)).squeeze(-1).squeeze(-1)},
                               -1);
  at::Tensor non_empty = (fg.to(at::kFloat).sum({-2, -1}) > 0).unsqueeze(-1).expand_as(boxes);
  return at::where(non_empty, boxes, 0.0);
}

}  // namespace velumi::ml
