#pragma once
// The convolution and CSP blocks of the anime-text YOLO12 network: weights as
// plain structs, each loader beside its forward. Every convolution block is
// bn(conv(x)) with batch-norm eps 0.001, followed by SiLU unless switched
// off; the batch norm is folded into the kernel at load, and on the CPU the
// kernel is stored channels-last (the network runs in that layout).
//
// Loaders take the weight store at the block's prefix and return the first
// error of the store unchanged. Forwards throw the tensor engine's errors;
// `AnimeTextYolo::forward` turns them into values.

#include <cstdint>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::anime_text {

inline constexpr double kBatchNormEps = 0.001;

// trunc(c · e) in double precision, saturated at 0.
std::int64_t scaled_width(std::int64_t c, double e);

// act(bn(conv(x))), the batch norm folded into `conv` (which, as loaded,
// applies the SiLU itself when `act`).
struct Conv {
  Conv2d conv;
  bool act = true;  // SiLU after the batch norm

  // "conv.weight" (c2, c1 / g, k, k), then "bn.*" of c2 values. Padding is 3
  // with `explicit_padding` (only the attention's 7 × 7 positional
  // convolution), else k / 2.
  static Result<Conv> load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t k,
                           std::int64_t stride = 1, bool explicit_padding = false, std::int64_t groups = 1,
                           bool act = true);
  at::Tensor forward(const at::Tensor& x) const;
};

// cv2(cv1(x)), plus x when `add` is set.
struct Bottleneck {
  Conv cv1;
  Conv cv2;
  bool add = false;

  // c_ = trunc(c2 · e): "cv1" c1 → c_ (k × k), "cv2" c_ → c2 (k × k, groups
  // g); `add` = shortcut and c1 = c2.
  static Result<Bottleneck> load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, bool shortcut,
                                 std::int64_t groups, std::int64_t k, double e);
  at::Tensor forward(const at::Tensor& x) const;
};

struct C3kSettings {
  std::int64_t groups = 1;
  double expansion = 0.5;
  std::int64_t kernel = 3;
  bool shortcut = true;
};

// cv3([m.1(m.0(cv1(x))), cv2(x)]).
struct C3k {
  Conv cv1, cv2, cv3;
  Bottleneck m0, m1;

  // c_ = trunc(c2 · e): "m.0", "m.1" (c_ → c_, expansion 1), then "cv1" and
  // "cv2" c1 → c_, "cv3" 2c_ → c2, all 1 × 1.
  static Result<C3k> load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, const C3kSettings& settings);
  at::Tensor forward(const at::Tensor& x) const;
};

struct C3k2Settings {
  double expansion = 0.5;
  std::int64_t groups = 1;
  bool c3k = false;  // inner blocks are C3k rather than bottlenecks
  bool shortcut = true;
};

// cv2([y0, y1, m0(y1), m1(m0(y1)), …]) with [y0, y1] the halves of cv1(x).
struct C3k2 {
  Conv cv1, cv2;
  std::vector<std::variant<C3k, Bottleneck>> m;

  // c = trunc(c2 · e): "m.0" … "m.{n-1}" (C3k(c, c) or Bottleneck(c, c,
  // kernel 3, expansion 0.5)), then "cv1" c1 → 2c and "cv2" (2 + n)·c → c2.
  static Result<C3k2> load(const WeightStore& weights, std::int64_t c1, std::int64_t c2, std::int64_t n,
                           const C3k2Settings& settings);
  at::Tensor forward(const at::Tensor& x) const;
};

}  // namespace velumi::ml::anime_text
