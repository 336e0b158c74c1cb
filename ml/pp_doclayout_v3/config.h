#pragma once
// The page-layout model's "config.json" (PP-DocLayout V3). Every member has a
// default, so any subset of members, down to "{}", is a complete
// configuration; `feature_strides` is a second name of `feat_strides`. The
// activation names are kept as written: the layout model resolves them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "ml/common/config/json_config.h"
#include "ml/pp_doclayout_v3/defaults.h"
#include "ml/pp_doclayout_v3/hgnet_v2_config.h"

namespace velumi::ml::pp_doclayout_v3 {

struct PPDocLayoutV3Config {
  double activation_dropout = 0.0;
  std::string activation_function = default_silu();
  std::optional<std::vector<std::uint64_t>> anchor_image_size;
  double attention_dropout = 0.0;
  HGNetV2Config backbone_config;
  double batch_norm_eps = 1e-05;
  double box_noise_scale = 1.0;
  std::uint64_t d_model = 256;
  std::string decoder_activation_function = default_relu();
  std::uint64_t decoder_attention_heads = 8;
  std::uint64_t decoder_ffn_dim = 1024;
  std::vector<std::uint64_t> decoder_in_channels = default_decoder_in_channels();
  std::uint64_t decoder_layers = 6;
  std::uint64_t decoder_n_points = 4;
  bool disable_custom_kernels = false;
  double dropout = 0.0;
  std::vector<std::uint64_t> encode_proj_layers = default_encode_proj_layers();
  std::string encoder_activation_function = default_gelu();
  std::uint64_t encoder_attention_heads = 8;
  std::uint64_t encoder_ffn_dim = 1024;
  std::uint64_t encoder_hidden_dim = 256;
  std::vector<std::uint64_t> encoder_in_channels = default_encoder_in_channels();
  std::uint64_t encoder_layers = 1;
  std::vector<std::uint64_t> feat_strides = default_feat_strides();
  std::uint64_t global_pointer_head_size = 64;
  double gp_dropout_value = 0.1;
  double hidden_expansion = 1.0;
  StringMap id2label;
  double initializer_range = 0.01;
  double label_noise_ratio = 0.5;
  double layer_norm_eps = 1e-05;
  bool learn_initial_query = false;
  bool mask_enhanced = true;
  std::vector<std::uint64_t> mask_feature_channels = default_pair_64();
  bool normalize_before = false;
  std::uint64_t num_denoising = 100;
  std::uint64_t num_feature_levels = 3;
  std::uint64_t num_prototypes = 32;
  std::uint64_t num_queries = 300;
  std::uint64_t positional_encoding_temperature = 10000;
  std::uint64_t x4_feat_dim = 128;

  bool operator==(const PPDocLayoutV3Config&) const = default;
};

// The member index (0..40, declaration order) of a name in the file, or none
// for a name the record skips. `feature_strides` gives the index of
// `feat_strides`.
std::optional<std::size_t> visit_pp_doclayout_v3_config_field(std::string_view name);

}  // namespace velumi::ml::pp_doclayout_v3

template <>
struct velumi::json::Reader<velumi::ml::pp_doclayout_v3::PPDocLayoutV3Config> {
  static velumi::ml::pp_doclayout_v3::PPDocLayoutV3Config read(Source& src);
};
