#pragma once
// Box decoding of the anchor-free YOLO heads (YOLOv8, YOLO12): every box side
// is predicted as a distribution over `reg_max` bins, `Dfl` turns the bins
// into one distance per side, `make_anchors` lays out the cell centres of the
// three pyramid levels and `dist2bbox` turns the four side distances around a
// centre into a box.
//
//   AnchorPoints anchors = make_anchors({y0, y1, y2}, {8, 16, 32}, 0.5);
//   at::Tensor boxes = dist2bbox(dfl.forward(box_logits), anchors.points) * anchors.strides;

#include <cstdint>
#include <span>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

// Softmax over the bins of each side, then the bins weighted by a bias-free
// 1 × 1 convolution `reg_max` → 1 whose weight is read from the file (a
// trained file stores 0, 1, …, reg_max − 1, so the result is the expected
// bin index).
struct Dfl {
  std::int64_t reg_max = 16;
  Conv2d conv;  // weight [1, reg_max, 1, 1]

  // x: (b, 4 · reg_max, a), channel = side · reg_max + bin, sides left, top,
  // right, bottom → (b, 4, a) distances in grid cells. Another rank or
  // channel count throws the tensor engine's error.
  at::Tensor forward(const at::Tensor& x) const;
};

// "dfl.conv.weight" under the head's prefix.
Result<Dfl> load_dfl(const WeightStore& head, std::int64_t reg_max);

struct AnchorPoints {
  at::Tensor points;   // (1, 2, A): cell centres (column + offset, row + offset), x first
  at::Tensor strides;  // (1, A): the level's stride of each anchor
};

// Anchors of levels given as (b, c, h, w) maps, level by level and row by
// row within a level, in the element type and on the device of the first
// level's map. Nothing is cached: they are built from the level sizes.
AnchorPoints make_anchors(std::span<const at::Tensor> levels, std::span<const double> strides, double offset);

// distances (b, 4, A) as left, top, right, bottom around the points (1, 2, A)
// → (b, 4, A) rows centre x, centre y, width, height in the points' units.
// The subtraction needs equal shapes: a batch above 1 throws.
at::Tensor dist2bbox(const at::Tensor& distances, const at::Tensor& points);

}  // namespace velumi::ml
