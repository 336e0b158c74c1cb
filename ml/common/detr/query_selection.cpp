/*
 * Builds anchor logits for the encoder positions, ranks positions by score and gathers rows at the
 * chosen indices. The three steps share one position numbering: levels in the order of the shapes,
 * each row by row. An index from topk_indices can therefore address the anchors as well as any
 * other tensor laid out that way, through batch_gather once the batch sizes agree.
 */
#include "ml/common/detr/query_selection.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <ATen/ATen.h>

#include "ml/support/tensor_call.h"

namespace velumi::ml {

Result<Anchors> generate_anchors(std::span<const SpatialShape> spatial_shapes, const at::Device& device,
                                 at::ScalarType dtype) {
  return engine_result([&]() -> Result<Anchors> {
    const auto f32 = at::TensorOptions().dtype(at::kFloat).device(device);
    std::vector<at::Tensor> anchors, valid;
    float size = 0.05f;
    for (const SpatialShape& shape : spatial_shapes) {
      const std::int64_t h = shape.height, w = shape.width;
      const double hd = static_cast<double>(h), wd = static_cast<double>(w);
      // Cell centres as fractions of the side: a width of 4 gives 0.125, 0.375, 0.625 and 0.875.
      at::Tensor xs = at::arange(w, f32) * static_cast<float>(1.0 / wd) + static_cast<float>(0.5 / wd);
      at::Tensor ys = at::arange(h, f32) * static_cast<float>(1.0 / hd) + static_cast<float>(0.5 / hd);
      at::Tensor cx = xs.view({1, w}).expand({h, w});
      at::Tensor cy = ys.view({h, 1}).expand({h, w});
      at::Tensor wh = at::full({h, w}, size, f32);
      at::Tensor ok = at::ones({h, w}, f32);
      // The product of 0 and 1 factors acts as a logical and; wh appears twice because it stands
      // for both width and height.
      for (const at::Tensor* v : {&cx, &cy, &wh, &wh})
        ok = ok * (*v > 0.01f).to(at::kFloat) * (*v < 0.99f).to(at::kFloat);
      // The clamp keeps the logit below finite even for positions about to be replaced, and leaves
      // valid values as they are.
      at::Tensor boxes = at::stack({cx, cy, wh, wh}, -1).clamp(0.01f, 0.99f);
      boxes = at::log(boxes / (boxes * -1.0f + 1.0f));
      boxes = at::where((ok > 0.5f).unsqueeze(-1), boxes, at::full({}, 10000.0f, f32));
      anchors.push_back(boxes.reshape({h * w, 4}));
      valid.push_back(ok.reshape({h * w, 1}));
      // Sizes run 0.05, 0.1, 0.2, 0.4, 0.8, so from a sixth level on, at 1.6, no position is
      // valid.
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
    const std::int64_t rows = scores.size(0), positions = scores.size(1);
    // Asking for more than there are positions shortens the result instead of failing.
    const std::int64_t keep = std::min(k, positions);
    TORCH_CHECK(keep > 0, "top-k needs at least one position and one query, got ", keep);
    // The scores are few (one per position): ranked on the host by a partial
    // sort, higher score first, NaN above every number (as arg-max takes
    // it), equal scores by position.
    const at::Tensor host = scores.to(at::kFloat).to(at::kCPU).contiguous();
    at::Tensor chosen = at::empty({rows, keep}, at::kLong);
    std::vector<std::int64_t> order(static_cast<std::size_t>(positions));
    for (std::int64_t b = 0; b < rows; ++b) {
      const float* row = host.data_ptr<float>() + b * positions;
      // The order is refilled for each row, since the partial sort leaves it permuted.
      std::iota(order.begin(), order.end(), std::int64_t{0});
      auto before = [row](std::int64_t x, std::int64_t y) {
        const float a = row[x], c = row[y];
        // A plain comparison with NaN is false both ways, which would break the strict weak
        // ordering that partial_sort requires. Here NaN precedes any number, and two NaNs go by
        // position.
        if (std::isnan(a) || std::isnan(c)) return std::isnan(a) && (!std::isnan(c) || x < y);
        return a > c || (a == c && x < y);
      };
      std::partial_sort(order.begin(), order.begin() + keep, order.end(), before);
      std::copy_n(order.begin(), keep, chosen.data_ptr<std::int64_t>() + b * keep);
    }
    return chosen.to(scores.device());
  });
}

Result<at::Tensor> batch_gather(const at::Tensor& values, const at::Tensor& indices) {
  if (values.dim() != 3 || indices.dim() != 2)
    return fail("batch gather takes values of rank 3 and indices of rank 2, got ranks {} and {}", values.dim(),
                indices.dim());
  if (values.size(0) != indices.size(0))
    return fail("batch gather mismatch: tensor batch {}, indices batch {}", values.size(0), indices.size(0));
  return engine_result([&]() -> Result<at::Tensor> {
    // gather wants an index for each output element, so each position is repeated over the X
    // channels to fetch whole rows.
    at::Tensor index = indices.to(at::kLong).unsqueeze(-1).expand({indices.size(0), indices.size(1), values.size(2)});
    return at::gather(values.contiguous(), 1, index.contiguous());
  });
}

}  // namespace velumi::ml
