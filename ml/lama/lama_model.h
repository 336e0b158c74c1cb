#pragma once
// The LaMa generator that removes lettering: an encoder of plain
// convolutions, a bottleneck of fast Fourier convolutions (each with a
// spectral branch that sees the whole crop) and a decoder of transposed
// convolutions, read from "lama-manga.safetensors".
//
//   auto model = LamaModel::load(weights).value();
//   at::Tensor out = model.forward(image, mask).value();  // [b, 3, H, W]
//
// Batch norms are folded into the convolutions before them at load; the
// forward pass then runs convolution, ReLU, convolution, … with no
// normalisation steps of its own. On the CPU the maps and kernels are
// channels-last (the Fourier unit alone transforms its planes in the default
// layout), so the convolutions read and write them without reordering.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_transpose.h"
#include "ml/common/layers/reflect_pad.h"
#include "ml/common/weights/weight_store.h"
#include "ml/lama/lama_dims.h"

namespace velumi::ml::lama {

// Channel counts of one fast Fourier convolution.
struct FfcChannels {
  std::int64_t local_in = 0, global_in = 0, local_out = 0, global_out = 0;
};

// The spectral branch: 1×1 convolution, ReLU, Fourier unit (1×1 convolution
// of the real and imaginary parts stacked as channels, ReLU), 1×1
// convolution of the sum.
struct SpectralTransform {
  Conv2d conv1;       // [c, g, 1, 1], batch norm folded in, ReLU
  Conv2d conv_layer;  // [2c, 2c, 1, 1], batch norm folded in, ReLU
  Conv2d conv2;       // [2c, c, 1, 1]; carries bn_g's scale (and the stage's ReLU) when the stage has one
  std::int64_t channels = 0;  // c

  Result<at::Tensor> forward(const at::Tensor& x_g) const;
  // into ← conv2's activation(into + the transform of x_g), in place.
  Result<void> forward_adding_into(const at::Tensor& x_g, at::Tensor& into) const;
  // The Fourier unit alone: [b, c, h, w] → [b, c, h, w].
  Result<at::Tensor> fourier_unit(const at::Tensor& a) const;
};

using FfcPair = std::pair<at::Tensor, std::optional<at::Tensor>>;

struct FfcBnAct {
  std::optional<Conv2d> convl2l, convl2g, convg2l;
  std::optional<SpectralTransform> convg2g;
  // Whether the stage normalises (and so activates) each output.
  bool act_l = false, act_g = false;
  std::int64_t padding = 0;

  // `kernel`, `stride`, `padding` are shared by the three convolutions.
  static Result<FfcBnAct> load(WeightStore weights, FfcChannels channels, std::int64_t kernel, std::int64_t stride,
                               std::int64_t padding);
  Result<FfcPair> forward(const at::Tensor& x_l, const std::optional<at::Tensor>& x_g) const;
};

struct FfcResnetBlock {
  FfcBnAct conv1, conv2;
  Result<FfcPair> forward(const at::Tensor& x_l, const std::optional<at::Tensor>& x_g) const;
};

// A transposed convolution (3 × 3, stride 2, padding 1, output padding 1)
// with its batch norm folded in, followed by ReLU.
struct UpStage {
  ConvTranspose2d conv;
  at::Tensor forward(const at::Tensor& x) const;
};

class LamaModel {
 public:
  static Result<LamaModel> load(WeightStore weights, LamaDims dims = {});

  // image [b, 3, H, W] in 0…1, mask [b, 1, H, W] with 1 = inpaint; any
  // element type and device. Masked pixels take the network's colours, the
  // others keep the image's.
  Result<at::Tensor> forward(const at::Tensor& image, const at::Tensor& mask) const;

  const ComputeDevice& device() const { return device_; }
  const LamaDims& dims() const { return dims_; }

 private:
  ComputeDevice device_ = ComputeDevice::cpu();
  LamaDims dims_;
  FfcBnAct stage1_, stage2_, stage3_, stage4_;
  std::vector<FfcResnetBlock> blocks_;
  UpStage up1_, up2_, up3_;
  Conv2d final_conv_;
  std::int64_t border_ = 3;
};

}  // namespace velumi::ml::lama
