/*
 * Builds anchor boxes for the feature maps, ranks positions by score and gathers the chosen rows.
 * Anchors are laid out level by level and row by row, so within a level cell (x, y) sits at y·w +
 * x. The [batch, keep] indices from topk_indices have the shape that batch_gather takes to pull
 * rows out of a [batch, positions, features] tensor.
 */
#include "ml/pp_doclayout_v3/query_selection.h"

#include <vector>

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml::pp_doclayout_v3 {

Result<Anchors> generate_anchors(std::span<const SpatialShape> spatial_shapes, const at::Device& device,
                                 at::ScalarType dtype) {
  return engine_result([&]() -> Result<Anchors> {
    const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device);
    std::vector<at::Tensor> anchors, valid;
    float size = 0.05f;
    for (const SpatialShape& shape : spatial_shapes) {
      const std::int64_t h = shape.height, w = shape.width;
      const double hd = static_cast<double>(h), wd = static_cast<double>(w);
      // Cell centres as fractions of the map: w = 4 gives 0.125, 0.375, 0.625 and 0.875.
      at::Tensor xs = at::arange(w, f32) * static_cast<float>(1.0 / wd) + static_cast<float>(0.5 / wd);
      at::Tensor ys = at::arange(h, f32) * static_cast<float>(1.0 / hd) + static_cast<float>(0.5 / hd);
      at::Tensor cx = xs.view({1, w}).expand({h, w});
      at::Tensor cy = ys.view({h, 1}).expand({h, w});
      at::Tensor wh = at::full({h, w}, size, f32);
      at::Tensor ok = at::ones({h, w}, f32);
      // Valid means strictly between 0.01 and 0.99; at w = 100 the first column, centred at 0.005,
      // drops out.
      for (const at::Tensor* v : {&cx, &cy, &wh, &wh})
        ok = ok * (*v > 0.01f).to(at::kFloat) * (*v < 0.99f).to(at::kFloat);
      at::Tensor boxes = at::stack({cx, cy, wh, wh}, -1).clamp(0.01f, 0.99f);
      // The logit of each value: 0.05 becomes ln(0.05 / 0.95), about -2.94. The clamp before it
      // keeps the divisor above zero.
      boxes = at::log(boxes / (boxes * -1.0f + 1.0f));
      // Invalid cells keep their row, so later positions do not shift; 10000 still fits in half
      // precision.
      boxes = at::where((ok > 0.5f).unsqueeze(-1), boxes, at::full({}, 10000.0f, f32));
      anchors.push_back(boxes.reshape({h * w, 4}));
      valid.push_back(ok.reshape({h * w, 1}));
      // Sizes run 0.05, 0.1, 0.2 and so on; a sixth level would reach 1.6 and have no valid cell.
      size *= 2.0f;
    }
    Anchors out;
    out.anchors = at::cat(anchors, 0).unsqueeze(0).to(dtype);
    out.valid_mask = at::cat(valid, 0).unsqueeze(0).to(dtype);
    return out;
  });
}

Result<at::Tensor> topk_indices(const at::Tensor& scores, std::int64_t k) {
  return engine_result([&]() -> Result<at::Tensor> {
    TORCH_CHECK(scores.dim() == 2, "top-k scores must have 2 dimensions, got ", scores.dim());
    // A `k` above the number of positions is cut to it, so the result can have fewer than `k`
    // columns.
    const std::int64_t keep = std::min(k, scores.size(1));
    TORCH_CHECK(keep > 0, "top-k needs at least one position and one query, got ", keep);
    // A stable descending sort ranks equal scores by position, as repeated
    // arg-max passes would, in one pass.
    at::Tensor order = std::get<1>(at::sort(scores, /*stable=*/true, /*dim=*/1, /*descending=*/true));
    return order.narrow(1, 0, keep).contiguous();
  });
}

Result<at::Tensor> batch_gather(const at::Tensor& values, const at::Tensor& indices) {
  if (values.dim() != 3 || indices.dim() != 2)
    return fail("batch gather takes values of rank 3 and indices of rank 2, got ranks {} and {}", values.dim(),
                indices.dim());
  // gather itself accepts an index batch smaller than the values' batch, so a mismatch has to be
  // caught here.
  if (values.size(0) != indices.size(0))
    return fail("batch gather mismatch: tensor batch {}, indices batch {}", values.size(0), indices.size(0));
  return engine_result([&]() -> Result<at::Tensor> {
    at::Tensor index = indices.to(at::kLong).unsqueeze(-1).expand({indices.size(0), indices.size(1), values.size(2)});
    return at::gather(values.contiguous(), 1, index.contiguous());
  });
}

}  // namespace velumi::ml::pp_doclayout_v3
