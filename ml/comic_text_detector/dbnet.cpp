/*
 * Builds the DBNet head from its weights and runs it on three UNet maps. Two up blocks merge the
 * maps from coarse to fine, a 1 × 1 convolution reduces the channels, and two branches of equal
 * shape read that same result to give probability and threshold. Batch norms and activations are
 * attached to the convolutions at load time, so the forward methods merely chain layers.
 */
#include "ml/comic_text_detector/dbnet.h"

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::comic_text_detector {
namespace {

// A kernel of 2 with stride 2 doubles a side exactly, (n − 1) · 2 + 2 = 2n, so the two transposed
// convolutions together give four times the size. Keys "2" and "5" are skipped because the
// activations there have no weights.
Result<DbNetBranch> load_branch(WeightStore weights, bool first_bias) {
  DbNetBranch branch;
  branch.conv = VELUMI_TRY_VALUE(load_conv_bn_seq(weights, 64, 16, 3, first_bias));
  const ConvTranspose2d up1 =
      VELUMI_TRY_VALUE(load_conv_transpose2d(weights.at("3"), 16, 16, 2, {.stride = 2}, /*with_bias=*/true));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(16, kHeadBatchNormEps, weights.at("4")));
  branch.up1 =
      kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(up1, bn)), ConvActivation::relu));
  branch.up2 = kernel_channels_last_on_cpu(followed_by(
      VELUMI_TRY_VALUE(load_conv_transpose2d(weights.at("6"), 16, 1, 2, {.stride = 2}, /*with_bias=*/true)),
      ConvActivation::sigmoid));
  return branch;
}

}  // namespace

at::Tensor ConvBnRelu::forward(const at::Tensor& x) const { return forward_then(conv, x, ConvActivation::relu); }

at::Tensor DbNetBranch::forward(const at::Tensor& x) const {
  return up2.forward(up1.forward(conv.forward(x)));
}

// `a1` must be twice the height and width of `a2` and `a3` to be joined with `u`. For maps of 64 ×
// 64, `u` is 128 × 128, `v` 256 × 256 and the result 1024 × 1024.
Result<at::Tensor> DbNet::forward(const at::Tensor& a1, const at::Tensor& a2, const at::Tensor& a3) const {
  return tensor_call("failed to run the DBNet head", [&] {
    at::Tensor u = upconv3.forward(at::cat({a2, a3}, 1));
    at::Tensor v = upconv4.forward(at::cat({a1, u}, 1));
    at::Tensor x = conv.forward(v);
    at::Tensor t = thresh.forward(x);
    at::Tensor p = binarize.forward(x);
    // The order is a contract: `postprocess_mask` reads channel 0 as probability and channel 1 as
    // threshold.
    at::Tensor map = at::cat({p, t}, 1);
    trace(u, "dbnet.upconv3");
    trace(v, "dbnet.upconv4");
    trace(map, "dbnet.map");
    return map;
  });
}

Result<ConvBnRelu> load_conv_bn_seq(WeightStore weights, std::int64_t ci, std::int64_t co, std::int64_t k,
                                    bool with_bias) {
  // Keeps height and width for an odd `k`: 3 gives padding 1, 1 gives 0.
  const ConvSettings settings{.padding = k / 2};
  const Conv2d conv = VELUMI_TRY_VALUE(with_bias ? load_conv2d(ci, co, k, settings, weights.at("0"))
                                                 : load_conv2d_no_bias(ci, co, k, settings, weights.at("0")));
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(co, kHeadBatchNormEps, weights.at("1")));
  return ConvBnRelu{
      kernel_channels_last_on_cpu(followed_by(VELUMI_TRY_VALUE(fold_batch_norm(conv, bn)), ConvActivation::relu))};
}

Result<DbNet> load_dbnet(const WeightStore& weights) {
  DbNet net;
  net.upconv3 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv3"), 512, 512));
  // The input of 384 is the 256 channels left by `upconv3`, which halves its 512, plus 128 from
  // `a1`.
  net.upconv4 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv4"), 384, 256));
  net.conv = VELUMI_TRY_VALUE(load_conv_bn_seq(weights.at("conv"), 128, 64, 1, /*with_bias=*/true));
  net.binarize = VELUMI_TRY_VALUE(load_branch(weights.at("binarize"), /*first_bias=*/true));
  net.thresh = VELUMI_TRY_VALUE(load_branch(weights.at("thresh"), /*first_bias=*/false));
  return net;
}

}  // namespace velumi::ml::comic_text_detector
