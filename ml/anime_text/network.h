#pragma once
// The anime-text YOLO12 network: a convolutional backbone with C3k2 blocks
// and area-attention A2C2f blocks, a neck that goes up twice and down twice,
// and an anchor-free head whose box sides are distribution-decoded. Members
// are named after their weight prefixes ("model.11" is `m11`); layers 9, 10,
// 12, 13, 16 and 19 are the weightless up-samplings and concatenations of
// the forward pass, and "model.21" is the head.
//
//   auto net = AnimeTextYolo::load(weights, AnimeTextYoloSize::n, 1);
//   auto predictions = net->forward(input);   // (1, 4 + classes, A)
//
// On the CPU the network runs channels-last, its kernels stored so at load.

#include <array>
#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/anime_text/area_attention.h"
#include "ml/anime_text/blocks.h"
#include "ml/anime_text/size.h"
#include "ml/common/layers/anchor_free_boxes.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {
namespace anime_text {

inline constexpr std::int64_t kRegMax = 16;

// One level's box branch: two 3 × 3 blocks, then a plain 1 × 1 convolution
// with bias to 4 · reg_max.
struct BoxBranch {
  Conv first;   // "0": in → c2
  Conv second;  // "1": c2 → c2
  Conv2d out;   // "2"
};

// One level's class branch: depthwise 3 × 3 and pointwise blocks, twice,
// then a plain 1 × 1 convolution with bias to the class count.
struct ClassBranch {
  Conv depthwise0;  // "0.0": in → in, groups in
  Conv pointwise0;  // "0.1": in → c3
  Conv depthwise1;  // "1.0": c3 → c3, groups c3
  Conv pointwise1;  // "1.1": c3 → c3
  Conv2d out;       // "2"
};

Result<BoxBranch> load_box_branch(const WeightStore& weights, std::int64_t in, std::int64_t c2);
Result<ClassBranch> load_class_branch(const WeightStore& weights, std::int64_t in, std::int64_t c3,
                                      std::int64_t num_classes);
at::Tensor box_branch_forward(const BoxBranch& branch, const at::Tensor& x);
at::Tensor class_branch_forward(const ClassBranch& branch, const at::Tensor& x);

// (b, no, h, w) → (b, no, h · w).
at::Tensor flatten_level(std::int64_t no, const at::Tensor& level);

// "model.21".
struct DetectHead {
  Dfl dfl;
  std::array<BoxBranch, 3> cv2;
  std::array<ClassBranch, 3> cv3;
  std::int64_t reg_max = kRegMax;
  std::int64_t no = 0;  // num_classes + 4 · reg_max

  // Box branch c2 = max(c(256) / 4, 64); class branch c3 =
  // max(c(256), min(num_classes, 100)). Loads `dfl`, then cv2.0 … cv2.2, then
  // cv3.0 … cv3.2.
  static Result<DetectHead> load(const WeightStore& weights, const std::array<std::int64_t, 3>& widths,
                                 std::int64_t num_classes);
  // [box branch, class branch] of one level: (b, no, h, w).
  at::Tensor level_forward(const at::Tensor& x, std::size_t level) const;
};

}  // namespace anime_text

struct AnimeTextYolo {
  using Conv = anime_text::Conv;
  using C3k2 = anime_text::C3k2;
  using A2C2f = anime_text::A2C2f;

  AnimeTextYoloSize size = AnimeTextYoloSize::n;
  Conv m0, m1;
  C3k2 m2;
  Conv m3;
  C3k2 m4;
  Conv m5;
  A2C2f m6;
  Conv m7;
  A2C2f m8;
  A2C2f m11, m14;
  Conv m15;
  A2C2f m17;
  Conv m18;
  C3k2 m20;
  anime_text::DetectHead head;  // "model.21"
  std::int64_t upsample_factor = 2;

  // Backbone layers 0 … 8, then the neck in the order 11, 14, 15, 17, 18, 20,
  // then the head. The first missing or misshapen tensor ends the load with
  // the weight store's error (a file of another size fails on the first
  // shape that differs).
  static Result<AnimeTextYolo> load(const WeightStore& weights, AnimeTextYoloSize size, std::uint64_t num_classes);

  // x: (1, 3, H, W) in the weights' element type, H and W multiples of 32 →
  // (1, 4 + classes, A): per anchor (stride 8 first, then 16, then 32, each
  // level row by row) centre x, centre y, width and height in input pixels,
  // then the class probabilities. The tensor engine's errors come back
  // unchanged: a size that is not a multiple of 32, a batch above 1, a
  // stride-16 map whose position count is not a multiple of 4.
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml
