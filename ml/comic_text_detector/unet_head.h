#pragma once
// The UNet text-mask head: decodes the five YOLOv5 feature maps into a
// one-channel text probability mask at the input's size, handing on three
// intermediate maps for the DBNet head. Weights at the root of
// "unet.safetensors"; there is no `upconv1`.

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_detector/head_blocks.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::comic_text_detector {

struct UnetOutput {
  at::Tensor mask;  // [1, 1, S, S], 0 … 1
  at::Tensor a1;    // F1 itself
  at::Tensor a2;    // F2 itself
  at::Tensor a3;    // output of `upconv2`: 256 channels at S / 16
};

struct UnetHead {
  C3Block down_conv1;  // after a 2 × 2 average pool: 512 → 512 at S / 64
  UpBlock upconv0;     // 512 → 256 at S / 32
  UpBlock upconv2;     // [F3, u0] 768 → 256 at S / 16
  UpBlock upconv3;     // [F2, u2] 512 → 256 at S / 8
  UpBlock upconv4;     // [F1, u3] 384 → 128 at S / 4
  UpBlock upconv5;     // [F0, u4] 192 → 64 at S / 2
  ConvTranspose2d upconv6;  // 64 → 1 at S, then sigmoid (its activation)

  // `features` are F0 … F4 of `YoloV5::forward`.
  Result<UnetOutput> forward(const std::vector<at::Tensor>& features) const;
};

Result<UnetHead> load_unet_mask_head(const WeightStore& weights);

}  // namespace velumi::ml::comic_text_detector
