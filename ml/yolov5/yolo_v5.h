#pragma once
// The YOLOv5 network of the comic text detector: box predictions of its
// detection head and five backbone feature maps for the text-mask heads.
// Members are named after their weight prefixes ("model.13" is `m13`);
// indices 11, 12, 15, 16, 19 and 22 are the weightless upsamplings and
// concatenations of the forward pass.

#include <array>
#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"
#include "ml/yolov5/blocks.h"

namespace velumi::ml {

namespace yolo_v5 {

// The detection head: per level a 1 × 1 convolution to na · no values per
// cell, decoded into boxes in input pixels.
struct Detect {
  std::array<Conv2d, 3> m;
  at::Tensor anchors;  // [3, na, 2]: widths and heights in grid cells of each level
  std::int64_t no = 0;  // nc + 5
  std::int64_t na = 0;
  std::array<float, 3> stride{8.0f, 16.0f, 32.0f};

  // [B, na · ny · nx, no] rows of level `level` (anchor, then grid row, then
  // column): centre x, centre y, width, height in input pixels, objectness,
  // class scores.
  at::Tensor decode_level(std::size_t level, const at::Tensor& x) const;
};

}  // namespace yolo_v5

struct YoloV5Output {
  at::Tensor predictions;  // [B, N, no]
  // Outputs of "model.1", "model.3", "model.5", "model.7" and "model.9":
  // 64, 128, 256, 512 and 512 channels at 1/4, 1/8, 1/16, 1/32 and 1/32 of the input.
  std::vector<at::Tensor> features;
};

struct YoloV5 {
  yolo_v5::Conv m0;  // stem, 6 × 6, stride 2, padding 2
  yolo_v5::Conv m1;
  yolo_v5::C3 m2;
  yolo_v5::Conv m3;
  yolo_v5::C3 m4;
  yolo_v5::Conv m5;
  yolo_v5::C3 m6;
  yolo_v5::Conv m7;
  yolo_v5::C3 m8;
  yolo_v5::Sppf m9;
  yolo_v5::Conv m10;
  yolo_v5::C3 m13;
  yolo_v5::Conv m14;
  yolo_v5::C3 m17;
  yolo_v5::Conv m18;
  yolo_v5::C3 m20;
  yolo_v5::Conv m21;
  yolo_v5::C3 m23;
  yolo_v5::Detect detect;  // "model.24"
  std::int64_t upsample_factor = 2;

  // Errors of the tensor engine are returned, never thrown.
  Result<YoloV5Output> forward(const at::Tensor& x) const;
};

// `nc` classes and `na` anchors per level; the comic text detector uses 2 and 3.
Result<YoloV5> load_yolo_v5(const WeightStore& weights, std::int64_t nc, std::int64_t na);

}  // namespace velumi::ml
