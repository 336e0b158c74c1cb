#pragma once
// The image autoencoder of the generative inpainting: a convolutional encoder
// and decoder with residual blocks and one single-head attention block at the
// lowest resolution of each half. `encode` turns an image [B, 3, H, W] in
// [-1, 1] into the normalised, 2×2-packed latent [B, 128, H/16, W/16];
// `decode` inverts it. Both compute in the element type of their input,
// which is the model's (BF16 on CUDA, F32 on the CPU).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/layers/chunked_attention.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/downsample_conv.h"
#include "ml/common/layers/group_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::flux2_klein {

struct Flux2VaeConfig {
  std::vector<std::int64_t> block_out_channels{128, 256, 512, 512};
  // Highest resolution first; the decoder walks it reversed.
  std::vector<std::int64_t> decoder_block_out_channels{96, 192, 384, 384};
  std::int64_t in_channels = 3;
  std::int64_t out_channels = 3;
  std::int64_t latent_channels = 32;
  std::int64_t layers_per_block = 2;
  std::int64_t norm_num_groups = 32;
  double batch_norm_eps = 1e-4;

  // The fixed configuration of the model (`default` is a C++ keyword).
  static Flux2VaeConfig defaults() { return {}; }
};

struct VaeResnetBlock {
  GroupNorm norm1;
  Conv2d conv1;
  GroupNorm norm2;
  Conv2d conv2;
  std::optional<Conv2d> conv_shortcut;  // exactly when in ≠ out

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeAttention {
  GroupNorm group_norm;
  Linear to_q, to_k, to_v, to_out;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeMidBlock {
  VaeResnetBlock resnet0;
  VaeAttention attention;
  VaeResnetBlock resnet1;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeUpsample {
  Conv2d conv;  // 3 × 3, padding 1, after nearest-neighbour doubling

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeDownBlock {
  std::vector<VaeResnetBlock> resnets;
  std::optional<DownsampleConv> downsampler;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeUpBlock {
  std::vector<VaeResnetBlock> resnets;
  std::optional<VaeUpsample> upsampler;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeEncoder {
  Conv2d conv_in;
  std::vector<VaeDownBlock> down_blocks;
  VaeMidBlock mid_block;
  GroupNorm conv_norm_out;
  Conv2d conv_out;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VaeDecoder {
  Conv2d conv_in;
  VaeMidBlock mid_block;
  std::vector<VaeUpBlock> up_blocks;
  GroupNorm conv_norm_out;
  Conv2d conv_out;

  at::Tensor forward(const at::Tensor& x) const;
};

class Flux2Vae {
 public:
  // Builds the structure of `config` (the fixed one unless a test gives a
  // smaller channel plan) from `weights`.
  static Result<Flux2Vae> load(WeightStore weights, const Flux2VaeConfig& config = Flux2VaeConfig::defaults());

  // [B, 3, H, W] → [B, 128, H/16, W/16], normalised; H/8 and W/8 must be even.
  Result<at::Tensor> encode(const at::Tensor& image) const;
  // [B, 128, h, w] → [B, 3, 16h, 16w], not clamped.
  Result<at::Tensor> decode(const at::Tensor& latent) const;

  const VaeEncoder& encoder() const { return encoder_; }
  const VaeDecoder& decoder() const { return decoder_; }

 private:
  at::Tensor latent_std(const at::Tensor& like) const;
  at::Tensor latent_mean(const at::Tensor& like) const;

  VaeEncoder encoder_;
  VaeDecoder decoder_;
  Conv2d quant_conv_;
  Conv2d post_quant_conv_;
  at::Tensor bn_running_mean_;  // [4 · latent channels]
  at::Tensor bn_running_var_;
  double batch_norm_eps_ = 1e-4;
  std::int64_t latent_channels_ = 32;
};

// Opens the safetensors file at `path` memory-mapped, each tensor converted
// to `dtype` on `device`, and loads the fixed configuration from it (or the
// smaller plan a test gives).
Result<Flux2Vae> load_flux2_vae(const std::filesystem::path& path, const ComputeDevice& device, DType dtype,
                                const Flux2VaeConfig& config = Flux2VaeConfig::defaults());

}  // namespace velumi::ml::flux2_klein
