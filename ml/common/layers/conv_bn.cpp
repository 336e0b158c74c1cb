/*
 * Chains a bias-free convolution, its batch norm and a leaky ReLU, and loads the first two from
 * the "conv" and "bn" weights.
 */
#include "ml/common/layers/conv_bn.h"

#include <ATen/ATen.h>

namespace velumi::ml {

at::Tensor ConvBn::forward(const at::Tensor& x) const {
  return at::leaky_relu(bn.forward(conv.forward(x)), 0.1);
}

Result<ConvBn> load_conv_bn(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                            std::int64_t padding) {
  ConvSettings settings{.padding = padding, .stride = 1, .dilation = 1, .groups = 1};
  auto conv = VELUMI_TRY_VALUE(load_conv2d_no_bias(in, out, k, settings, weights.at("conv")));
  // The batch norm has one entry per convolution output channel, hence `out` features.
  auto bn = VELUMI_TRY_VALUE(load_batch_norm(out, 1e-5, weights.at("bn")));
  return ConvBn{std::move(conv), std::move(bn)};
}

}  // namespace velumi::ml
