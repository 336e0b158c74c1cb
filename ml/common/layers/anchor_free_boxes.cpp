/*
 * Turns the raw box logits of an anchor-free head into boxes. Dfl reduces the bins to four
 * distances per anchor, make_anchors builds the matching centres and strides, and dist2bbox
 * combines distances and centres. The anchor order of the logits must equal the level and row
 * order used here.
 */
#include "ml/common/layers/anchor_free_boxes.h"

#include <vector>

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor Dfl::forward(const at::Tensor& x) const {
  TORCH_CHECK(x.dim() == 3, "expected a 3-D tensor of box logits, got ", x.dim(), " dimensions");
  const std::int64_t batch = x.size(0), anchors = x.size(2);
  // With reg_max 16, channel 17 becomes side 1, bin 1; the softmax then runs over the bins of one
  // side.
  at::Tensor p = at::softmax(x.view({batch, 4, reg_max, anchors}), 2);
  // The 1 × 1 convolution over the bins as a weighted sum over that axis.
  return (p * conv.weight.view({1, 1, reg_max, 1})).sum(2);
}

Result<Dfl> load_dfl(const WeightStore& head, std::int64_t reg_max) {
  Dfl dfl;
  dfl.reg_max = reg_max;
  dfl.conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(reg_max, 1, 1, ConvSettings{}, head.at("dfl").at("conv")));
  return dfl;
}

AnchorPoints make_anchors(std::span<const at::Tensor> levels, std::span<const double> strides, double offset) {
  // Needs at least one level, and a stride for each.
  const auto options = levels.front().options();
  std::vector<at::Tensor> points, level_strides;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::int64_t h = levels[i].size(2), w = levels[i].size(3);
    at::Tensor sx = at::arange(w, options.dtype(at::kInt)).to(options.dtype()) + offset;
    at::Tensor sy = at::arange(h, options.dtype(at::kInt)).to(options.dtype()) + offset;
    // For h = 2, w = 3 and offset 0.5, x runs 0.5, 1.5, 2.5 twice, while y is 0.5 three times,
    // then 1.5 three times.
    sx = sx.view({1, w}).repeat({h, 1}).flatten();
    sy = sy.view({h, 1}).repeat({1, w}).flatten();
    points.push_back(at::stack({sx, sy}, -1));
    level_strides.push_back(at::ones({h * w}, options) * strides[i]);
  }
  return AnchorPoints{at::cat(points, 0).t().unsqueeze(0), at::cat(level_strides, 0).unsqueeze(1).t()};
}

at::Tensor dist2bbox(const at::Tensor& distances, const at::Tensor& points) {
  auto halves = distances.chunk(2, 1);
  // Same-shape arithmetic, no broadcasting: a batch above 1 meets the
  // anchors' batch of 1 here and fails.
  TORCH_CHECK(points.sizes() == halves[0].sizes(), "anchor points ", points.sizes(),
              " do not match the shape of the distances ", halves[0].sizes());
  at::Tensor x1y1 = points - halves[0];
  at::Tensor x2y2 = points + halves[1];
  // Around point (10, 10), distances 1, 2, 3, 4 give corners (9, 8) and (13, 14), hence centre
  // (11, 11) and size 4 by 6.
  return at::cat({(x1y1 + x2y2) * 0.5, x2y2 - x1y1}, 1);
}

}  // namespace velumi::ml
