#pragma once
// The DBNet head: from the UNet head's auxiliary maps, a two-channel map at
// the input's size: channel 0 the text probability ("binarize" branch),
// channel 1 the threshold map ("thresh" branch). Weights at the root of
// "dbnet.safetensors".

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/comic_text_detector/head_blocks.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::comic_text_detector {

// Convolution "0", batch norm "1" (folded into `conv`), ReLU (which `conv`,
// as loaded, applies itself).
struct ConvBnRelu {
  Conv2d conv;

  at::Tensor forward(const at::Tensor& x) const;
};

// ConvBnRelu "0"/"1" (64 → 16, 3 × 3), transposed convolution "3", batch
// norm "4" (folded into `up1`), ReLU, transposed convolution "6" (16 → 1),
// sigmoid (the ReLU and sigmoid are the transposed convolutions'
// activations): four times the input's size.
struct DbNetBranch {
  ConvBnRelu conv;
  ConvTranspose2d up1;
  ConvTranspose2d up2;

  at::Tensor forward(const at::Tensor& x) const;
};

struct DbNet {
  UpBlock upconv3;  // [a2, a3] 512 → 256
  UpBlock upconv4;  // [a1, u] 384 → 128
  ConvBnRelu conv;  // 128 → 64, 1 × 1, with bias
  DbNetBranch binarize;
  DbNetBranch thresh;  // its first convolution has no bias

  // [1, 2, 16 · h, 16 · w] for a2, a3 of h × w.
  Result<at::Tensor> forward(const at::Tensor& a1, const at::Tensor& a2, const at::Tensor& a3) const;
};

// Convolution "0" (ci → co, k × k, padding k / 2) and batch norm "1", folded;
// channels-last on the CPU.
Result<ConvBnRelu> load_conv_bn_seq(WeightStore weights, std::int64_t ci, std::int64_t co, std::int64_t k,
                                    bool with_bias);

Result<DbNet> load_dbnet(const WeightStore& weights);

}  // namespace velumi::ml::comic_text_detector
