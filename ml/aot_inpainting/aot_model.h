#pragma once
// The AOT inpainting generator: gated convolutions down to a quarter of the
// size, a stack of AOT blocks (one dilated convolution per rate, fused and
// mixed into the input through a learned spatial gate), gated convolutions
// and transposed convolutions back up. Read from "model.safetensors" by the
// names of its "config.json".
//
//   VELUMI_TRY(config.validate());
//   auto model = AotInpaintingModel::load(weights, config).value();
//   at::Tensor out = model.forward(masked_image, mask).value();  // −1 … 1
//
// The gated layers' weight standardisation is folded into their kernels at
// load, and each layer's feature and gate convolutions run as one. On the
// CPU the maps and kernels are channels-last.

#include <cstdint>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/aot_inpainting/config.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_transpose.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::aot_inpainting {

inline constexpr std::string_view kRepository = "brightfen/aot-inpainting";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// What the network is built from, copied out of a validated config.
struct AotNetworkConfig {
  std::vector<std::uint64_t> dilation_rates;
  std::int64_t input_channels = 4;
  std::int64_t output_channels = 3;
  std::int64_t base_channels = 0;
  std::int64_t num_blocks = 0;

  static AotNetworkConfig from(const AotInpaintingConfig& config);
};

// A gated layer: y = 1.8 · conv(x) ⊙ sigmoid(conv_gate(x)), the two
// convolutions stacked into one kernel of twice the outputs.
struct GatedWsConv {
  Conv2d conv;  // [2 out, in, k, k]: features, then gates
  std::int64_t out_channels = 0;
  std::int64_t reflect_pad = 1;
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

// The same for the 4 × 4 transposed convolutions (stride 2, padding 1).
struct GatedWsConvTranspose {
  at::Tensor weight;  // [in, 2 out, 4, 4]
  at::Tensor bias;    // [2 out]
  std::int64_t out_channels = 0;
  ConvTransposePhases phases;  // of `weight` and `bias`, prepared at load
  at::Tensor forward(const at::Tensor& x) const;
};

struct PaddedConv {
  std::int64_t reflect_pad = 0;
  Conv2d conv;
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

struct AotBlock {
  std::vector<PaddedConv> branches;  // each with its ReLU as its activation
  PaddedConv fuse, gate;
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

class AotInpaintingModel {
 public:
  // `config` is validated by the caller; the weights' element type is the
  // working precision.
  static Result<AotInpaintingModel> load(WeightStore weights, const AotInpaintingConfig& config);

  // image [B, 3, H, W] (−1 … 1, masked pixels 0), mask [B, 1, H, W] (1 =
  // fill), both in the working precision on the model's device →
  // [B, 3, 4⌊H/4⌋, 4⌊W/4⌋] clamped to −1 … 1.
  Result<at::Tensor> forward(const at::Tensor& image, const at::Tensor& mask) const;

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const AotInpaintingConfig& config() const { return config_; }

 private:
  ComputeDevice device_ = ComputeDevice::cpu();
  DType dtype_ = DType::f32;
  AotInpaintingConfig config_;
  GatedWsConv head0_, head1_, head2_;
  std::vector<AotBlock> blocks_;
  GatedWsConv tail0_, tail1_;
  GatedWsConvTranspose tail2_, tail3_;
  GatedWsConv tail4_;
};

// Mirror padding by `a` on all sides without repeating the edge; fails with
// "input too small for reflection padding of 16: got 20x16" (a, width,
// height) unless both sides exceed `a`.
Result<at::Tensor> aot_reflect_pad(const at::Tensor& x, std::int64_t a);

// The standardised kernel: per first-axis row o, (K − mean) · gain /
// √max(F · var, 1e-4) over its F values (unbiased variance), in F32, stored
// back in the kernel's type.
at::Tensor standardize_kernel(const at::Tensor& kernel, const at::Tensor& gain);

}  // namespace velumi::ml::aot_inpainting
