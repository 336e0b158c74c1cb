/*
 * Decodes five feature maps into a text mask and loads the weights for doing so. The deepest map
 * is pooled to half its size, then each up block doubles the size, and its output is joined by
 * channels with the feature map of that size before the next block.
 */
#include "ml/comic_text_detector/unet_head.h"

#include <ATen/ATen.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::comic_text_detector {

Result<UnetOutput> UnetHead::forward(const std::vector<at::Tensor>& features) const {
  // Checked first because the indexing below does no bounds check.
  if (features.size() != 5) return fail("the UNet head takes 5 feature maps, got {}", features.size());
  return tensor_call("failed to run the UNet head", [&] {
    const at::Tensor &f0 = features[0], &f1 = features[1], &f2 = features[2], &f3 = features[3], &f4 = features[4];
    // For S = 1024 the sides run 16 for `d`, then 32, 64, 128, 256, 512 and 1024 for the mask. The
    // joins need equal sizes, so S has to halve evenly down to S / 64.
    at::Tensor d = down_conv1.forward(at::avg_pool2d(f4, {2, 2}, {2, 2}));
    at::Tensor u0 = upconv0.forward(d);
    at::Tensor u2 = upconv2.forward(at::cat({f3, u0}, 1));
    throw_if_cancelled();
    at::Tensor u3 = upconv3.forward(at::cat({f2, u2}, 1));
    at::Tensor u4 = upconv4.forward(at::cat({f1, u3}, 1));
    throw_if_cancelled();
    at::Tensor u5 = upconv5.forward(at::cat({f0, u4}, 1));
    at::Tensor mask = upconv6.forward(u5);
    trace(d, "unet.down_conv1");
    trace(u0, "unet.upconv0");
    trace(u2, "unet.upconv2");
    trace(u3, "unet.upconv3");
    trace(u4, "unet.upconv4");
    trace(u5, "unet.upconv5");
    trace(mask, "unet.mask");
    // `f1` and `f2` are shared handles, not copies of the data. `mask` and `u2` are moved out, so
    // the traces must come before this.
    return UnetOutput{std::move(mask), f1, f2, std::move(u2)};
  });
}

Result<UnetHead> load_unet_mask_head(const WeightStore& weights) {
  UnetHead head;
  head.down_conv1 = VELUMI_TRY_VALUE(load_c3_block(weights.at("down_conv1").at("conv"), 512, 512));
  head.upconv0 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv0"), 512, 512));
  // The first count is the sum of the joined maps, here 512 + 256 = 768; the second is twice the
  // block's output, here 2 × 256.
  head.upconv2 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv2"), 768, 512));
  head.upconv3 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv3"), 512, 512));
  head.upconv4 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv4"), 384, 256));
  head.upconv5 = VELUMI_TRY_VALUE(load_up_block(weights.at("upconv5"), 192, 128));
  // Kernel 4, stride 2 and padding 1 double the side exactly: (512 − 1) × 2 − 2 + 4 = 1024.
  head.upconv6 = kernel_channels_last_on_cpu(followed_by(
      VELUMI_TRY_VALUE(
          load_conv_transpose2d(weights.at("upconv6").at("0"), 64, 1, 4, {.stride = 2, .padding = 1}, false)),
      ConvActivation::sigmoid));
  return head;
}

}  // namespace velumi::ml::comic_text_detector
