#pragma once
// A bias-free convolution, a batch norm over its outputs and a leaky ReLU of
// slope 0.1: the building block of the comic text detector's heads.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/conv.h"

namespace velumi::ml {

struct ConvBn {
  Conv2d conv;
  BatchNorm bn;

  at::Tensor forward(const at::Tensor& x) const;
};

// "conv.weight" [out, in, k, k] (stride 1, dilation 1, one group, the given
// padding), then "bn.*" with eps 1e-5. Any other tensor under "conv" (a bias)
// is ignored.
Result<ConvBn> load_conv_bn(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                            std::int64_t padding);

}  // namespace velumi::ml
