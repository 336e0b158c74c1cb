#pragma once
// A tiny diffusion transformer for the tests: every weight the loader reads,
// under its name and shape, seeded; dense F32, or block-quantised in the
// ggml types the real file mixes.

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/testing/gguf_writer.h"
#include "ml/common/testing/quant_blocks.h"
#include "ml/common/testing/safetensors_writer.h"

namespace velumi::ml::testing {

inline constexpr std::uint32_t kF32 = 0;
inline constexpr std::uint32_t kQ4_0 = 2;
inline constexpr std::uint32_t kQ8_0 = 8;
inline constexpr std::uint32_t kQ4_K = 12;

inline std::vector<std::uint8_t> bytes_of(const at::Tensor& t, DType dtype = DType::f32) {
  return tensor_bytes("", t, dtype).data;
}

// The blocks with one scale (and minimum) each, chosen so that the weights
// spread about as 0.5/√in does and the activations stay in a range where
// 1e-4 measures the arithmetic, not the magnitude.
inline std::vector<std::uint8_t> with_block_scale(const at::Tensor& blocks, std::uint32_t type) {
  std::vector<std::uint8_t> bytes = bytes_of(blocks, DType::u8);
  const std::size_t block_bytes = static_cast<std::size_t>(blocks.size(1));
  const std::uint16_t scale = type == kQ8_0 ? 0x1290 : type == kQ4_0 ? 0x22A0 : 0x0CEB;  // ≈ 8e-4, 1.3e-2, 3e-4
  for (std::size_t at = 0; at < bytes.size(); at += block_bytes) {
    std::memcpy(bytes.data() + at, &scale, 2);
    if (type == kQ4_K) std::memcpy(bytes.data() + at + 2, &scale, 2);
  }
  return bytes;
}

// The sizes of a tiny model and how its matrices are stored.
struct TinyModel {
  std::int64_t h = 64;
  std::int64_t d = 32;
  std::int64_t m = 128;
  std::int64_t c_in = 32;
  std::int64_t c_txt = 48;
  std::int64_t c_out = 32;
  std::vector<int> double_indices{0};
  int singles = 1;
  std::string prefix{};
  bool quantised = false;
  std::map<std::string, Shape> shape_overrides{};  // by name under the prefix
};

// Every weight of the model in loading order, with the ggml type it is
// stored in when the model is quantised.
inline std::vector<std::tuple<std::string, Shape, std::uint32_t>> weight_list(const TinyModel& t) {
  const std::int64_t h = t.h, d = t.d, m = t.m;
  std::vector<std::tuple<std::string, Shape, std::uint32_t>> list{
      {"img_in.weight", {h, t.c_in}, kQ4_0},
      {"txt_in.weight", {h, t.c_txt}, kF32},
      {"time_in.in_layer.weight", {h, 256}, kQ4_K},
      {"time_in.out_layer.weight", {h, h}, kQ8_0},
      {"double_stream_modulation_img.lin.weight", {6 * h, h}, kQ8_0},
      {"double_stream_modulation_txt.lin.weight", {6 * h, h}, kQ4_0},
      {"single_stream_modulation.lin.weight", {3 * h, h}, kQ8_0},
  };
  for (int i : t.double_indices) {
    for (std::string side : {"img", "txt"}) {
      const std::string p = fmt::format("double_blocks.{}.{}_", i, side);
      list.push_back({p + "attn.qkv.weight", {3 * h, h}, kQ8_0});
      list.push_back({p + "attn.norm.query_norm.scale", {d}, kF32});
      list.push_back({p + "attn.norm.key_norm.scale", {d}, kF32});
      list.push_back({p + "attn.proj.weight", {h, h}, kQ4_0});
      list.push_back({p + "mlp.0.weight", {2 * m, h}, kQ8_0});
      list.push_back({p + "mlp.2.weight", {h, m}, kQ4_0});
    }
  }
  for (int j = 0; j < t.singles; ++j) {
    const std::string p = fmt::format("single_blocks.{}.", j);
    list.push_back({p + "linear1.weight", {3 * h + 2 * m, h}, kQ8_0});
    list.push_back({p + "linear2.weight", {h, h + m}, kQ4_0});
    list.push_back({p + "norm.query_norm.scale", {d}, kF32});
    list.push_back({p + "norm.key_norm.scale", {d}, kF32});
  }
  list.push_back({"final_layer.linear.weight", {t.c_out, h}, kQ8_0});
  list.push_back({"final_layer.adaLN_modulation.1.weight", {2 * h, h}, kF32});
  return list;
}

inline std::vector<GgufTensorBytes> model_tensors(const TinyModel& t, std::uint32_t seed = 3) {
  std::vector<GgufTensorBytes> tensors;
  std::uint32_t index = 0;
  for (auto [name, shape, type] : weight_list(t)) {
    if (auto it = t.shape_overrides.find(name); it != t.shape_overrides.end()) shape = it->second;
    const std::string full = t.prefix.empty() ? name : t.prefix + "." + name;
    ++index;
    if (t.quantised && type != kF32) {
      auto q = random_quant_matrix(type, shape[0], shape[1], seed * 1000 + index);
      tensors.push_back({full, type, shape, with_block_scale(q->data, type)});
      continue;
    }
    at::manual_seed(seed * 1000 + index);
    const bool scale = name.ends_with(".scale");
    at::Tensor values = scale ? at::rand(shape) + 0.5 : at::randn(shape) * (0.5 / std::sqrt(double(shape.back())));
    tensors.push_back({full, kF32, shape, bytes_of(values)});
  }
  return tensors;
}

}  // namespace velumi::ml::testing
