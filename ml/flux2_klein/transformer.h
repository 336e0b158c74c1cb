#pragma once
// The diffusion transformer of the generative inpainting: packed image-latent
// tokens and text-embedding tokens, with four position ids each and a
// timestep, in; one velocity per image token out. Double-stream blocks keep
// the two streams apart (each its own weights, one joint attention); the
// single-stream blocks then run on text and image tokens as one sequence.
//
// Built from one GGUF file whose matrices stay block-quantised; the sizes
// are read from the tensor shapes, the constants below are fixed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/quant/precision_guard.h"
#include "ml/common/quant/quant_linear.h"
#include "ml/common/quant/quant_store.h"

namespace velumi::ml::flux2_klein {

inline constexpr std::int64_t kTimeEmbeddingWidth = 256;
inline constexpr std::uint64_t kRopeTheta = 2000;
inline constexpr double kNormEps = 1e-6;

struct Flux2Config {
  std::array<std::uint64_t, 4> axes_dim{};  // rotary width of each position axis, summing to the head dim
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t context_in_dim = 0;
  std::uint64_t hidden_size = 0;
  double mlp_ratio = 0.0;
  std::uint64_t num_heads = 0;
  std::uint64_t theta = kRopeTheta;
};

struct ModulationOut {
  at::Tensor shift, scale, gate;  // each [B, 1, h]
};

struct TimeEmbedder {
  QuantLinear in_layer;   // [h, 256]
  QuantLinear out_layer;  // [h, h]

  Result<at::Tensor> forward(const at::Tensor& x) const;
};

struct Modulation {
  QuantLinear lin;  // [multiplier·h, h]
  std::int64_t multiplier = 0;

  static Result<Modulation> create(const QuantStore& store, std::int64_t dim, std::int64_t multiplier);
  // multiplier / 3 triples.
  Result<std::vector<ModulationOut>> forward(const at::Tensor& vec) const;
};

struct QkNorm {
  RmsNorm query_norm;
  RmsNorm key_norm;

  static Result<QkNorm> create(const QuantStore& store, std::int64_t head_dim);
};

struct SelfAttention {
  QuantLinear qkv;  // [3h, h]
  QkNorm norm;
  QuantLinear proj;  // [h, h]
  std::int64_t num_heads = 0;

  static Result<SelfAttention> create(const QuantStore& store, std::int64_t dim, std::int64_t num_heads);
  struct Qkv {
    at::Tensor q, k, v;  // each [B, n, Lx, d]
  };
  Result<Qkv> project_qkv(const at::Tensor& x, const ComputeDevice& device) const;
};

struct Mlp {
  QuantLinear w_in;   // [2m, h]
  QuantLinear w_out;  // [h, m]

  static Result<Mlp> create(const QuantStore& store, std::int64_t hidden, std::int64_t mlp_hidden);
  Result<at::Tensor> forward(const at::Tensor& x) const;
};

struct DoubleStreamBlock {
  GuardedLayerNorm img_norm1;
  SelfAttention img_attn;
  GuardedLayerNorm img_norm2;
  Mlp img_mlp;
  GuardedLayerNorm txt_norm1;
  SelfAttention txt_attn;
  GuardedLayerNorm txt_norm2;
  Mlp txt_mlp;

  // (img, txt) after the block.
  Result<std::pair<at::Tensor, at::Tensor>> forward(const at::Tensor& img, const at::Tensor& txt,
                                                    const std::vector<ModulationOut>& img_mods,
                                                    const std::vector<ModulationOut>& txt_mods, const at::Tensor& pe,
                                                    const ComputeDevice& device) const;
};

struct SingleStreamBlock {
  QuantLinear linear1;  // [3h + 2m, h]
  QuantLinear linear2;  // [h, h + m]
  QkNorm norm;
  GuardedLayerNorm pre_norm;
  std::int64_t hidden_size = 0;
  std::int64_t mlp_hidden = 0;
  std::int64_t num_heads = 0;

  Result<at::Tensor> forward(const at::Tensor& x, const ModulationOut& mod, const at::Tensor& pe,
                             const ComputeDevice& device) const;
};

struct FinalLayer {
  GuardedLayerNorm norm_final;
  QuantLinear linear;            // [c_out, h]
  QuantLinear adaLN_modulation;  // [2h, h]

  static Result<FinalLayer> create(const QuantStore& store, std::int64_t out_channels, std::int64_t hidden);
  Result<at::Tensor> forward(const at::Tensor& x, const at::Tensor& vec, const ComputeDevice& device) const;
};

struct RopeEmbedder {
  std::array<std::uint64_t, 4> axes_dim{};
  std::uint64_t theta = kRopeTheta;

  // ids [B, L, 4] → the rotation table [B, 1, L, d/2, 2, 2], F32.
  Result<at::Tensor> forward(const at::Tensor& ids) const;
};

class Flux2Transformer {
 public:
  static Result<Flux2Transformer> load(const std::filesystem::path& path, const ComputeDevice& device);
  // `store` is pushed to the prefix; `root` and `prefix` serve shape probing
  // and block counting.
  static Result<Flux2Transformer> create(const QuantStore& store, const QuantStore& root, std::string_view prefix);

  // img [B, Ni, c_in], img_ids [B, Ni, 4], txt [B, Nt, c_txt], txt_ids
  // [B, Nt, 4], timesteps [B] (σ in [0, 1]) → [B, Ni, c_out] in img's type.
  Result<at::Tensor> forward(const at::Tensor& img, const at::Tensor& img_ids, const at::Tensor& txt,
                             const at::Tensor& txt_ids, const at::Tensor& timesteps) const;

  const Flux2Config& config() const { return config_; }
  const std::vector<DoubleStreamBlock>& double_blocks() const { return double_blocks_; }
  const std::vector<SingleStreamBlock>& single_blocks() const { return single_blocks_; }
  const ComputeDevice& device() const { return device_; }

 private:
  Flux2Transformer(QuantLinear img_in, QuantLinear txt_in, TimeEmbedder time_in, Modulation mod_img,
                   Modulation mod_txt, Modulation mod_single, FinalLayer final_layer, ComputeDevice device)
      : img_in_(std::move(img_in)),
        txt_in_(std::move(txt_in)),
        time_in_(std::move(time_in)),
        double_stream_modulation_img_(std::move(mod_img)),
        double_stream_modulation_txt_(std::move(mod_txt)),
        single_stream_modulation_(std::move(mod_single)),
        final_layer_(std::move(final_layer)),
        device_(device) {}

  QuantLinear img_in_;
  QuantLinear txt_in_;
  TimeEmbedder time_in_;
  Modulation double_stream_modulation_img_;
  Modulation double_stream_modulation_txt_;
  Modulation single_stream_modulation_;
  std::vector<DoubleStreamBlock> double_blocks_;
  std::vector<SingleStreamBlock> single_blocks_;
  FinalLayer final_layer_;
  RopeEmbedder rope_;
  Flux2Config config_;
  ComputeDevice device_;
};

// Shape of the tensor "{prefix}.{name}" (the name alone without a prefix).
Result<Shape> probe_shape(const QuantStore& root, std::string_view prefix, std::string_view name);
// Blocks "{prefix}.{group}.{i}.{suffix}" for i = 0, 1, … up to the first gap.
std::uint64_t count_blocks(const QuantStore& root, std::string_view prefix, std::string_view group,
                           std::string_view suffix);
// Four axes of d/4 each; d must be a multiple of 8.
Result<std::array<std::uint64_t, 4>> rope_axes_for_head_dim(std::uint64_t head_dim);

// cos and sin of 1000·t over 128 frequencies of period up to 10000,
// cosines first: timesteps [B] → [B, 256] of `type`.
Result<at::Tensor> sinusoidal_time_embedding(const at::Tensor& timesteps, c10::ScalarType type);
// Rotates adjacent pairs of x [B, n, L, d] by the table pe [B, 1, L, d/2, 2, 2].
Result<at::Tensor> rotate_pairs(const at::Tensor& x, const at::Tensor& pe);
// Attention of every token to every token, after rotating q and k: q [B, n,
// Lq, d], k and v [B, n, Lk, d] → [B, Lq, n·d].
Result<at::Tensor> joint_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                   const at::Tensor& pe);
// (x · (1 + scale)) + shift.
at::Tensor apply_modulation(const at::Tensor& x, const ModulationOut& mod);
// silu(first half of the last axis) · second half.
at::Tensor swiglu(const at::Tensor& x);
// The same, written into `out` (any strides).
void swiglu_into(at::Tensor out, const at::Tensor& x);

}  // namespace velumi::ml::flux2_klein
