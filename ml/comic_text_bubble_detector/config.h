#pragma once
// The comic text and bubble detector's "config.json" (RT-DETR v2), the check
// the detector makes before building its network, and the channel count of
// each backbone output it is built from. Every member has a default, so "{}"
// is a complete configuration; `feature_strides` is a second name of
// `feat_strides`. Activation names are kept as written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/read.h"
#include "ml/comic_text_bubble_detector/rt_detr_resnet_config.h"
#include "ml/common/config/json_config.h"
#include "ml/pp_doclayout_v3/defaults.h"

namespace velumi::ml::comic_text_bubble_detector {

inline std::string default_decoder_method() { return "default"; }

struct RTDetrV2Config {
  double activation_dropout = 0.0;
  std::string activation_function = pp_doclayout_v3::default_silu();
  std::optional<std::vector<std::uint64_t>> anchor_image_size;
  double attention_dropout = 0.0;
  RTDetrResNetConfig backbone_config = default_rt_detr_resnet_config();
  double batch_norm_eps = 1e-5;
  std::uint64_t d_model = 256;
  std::string decoder_activation_function = pp_doclayout_v3::default_relu();
  std::uint64_t decoder_attention_heads = 8;
  std::uint64_t decoder_ffn_dim = 1024;
  std::vector<std::uint64_t> decoder_in_channels = pp_doclayout_v3::default_decoder_in_channels();
  std::uint64_t decoder_layers = 6;
  std::uint64_t decoder_n_levels = 3;
  std::uint64_t decoder_n_points = 4;
  double decoder_offset_scale = 0.5;
  std::string decoder_method = default_decoder_method();
  double dropout = 0.0;
  std::vector<std::uint64_t> encode_proj_layers = pp_doclayout_v3::default_encode_proj_layers();
  std::string encoder_activation_function = pp_doclayout_v3::default_gelu();
  std::uint64_t encoder_attention_heads = 8;
  std::uint64_t encoder_ffn_dim = 1024;
  std::uint64_t encoder_hidden_dim = 256;
  std::vector<std::uint64_t> encoder_in_channels = pp_doclayout_v3::default_encoder_in_channels();
  std::uint64_t encoder_layers = 1;
  std::vector<std::uint64_t> feat_strides = pp_doclayout_v3::default_feat_strides();
  bool freeze_backbone_batch_norms = true;
  double hidden_expansion = 1.0;
  StringMap id2label;
  double layer_norm_eps = 1e-5;
  bool learn_initial_query = false;
  bool normalize_before = false;
  std::uint64_t num_feature_levels = 3;
  std::uint64_t num_labels = 3;
  std::uint64_t num_queries = 300;
  std::uint64_t positional_encoding_temperature = 10000;
  bool use_focal_loss = true;
  bool with_box_refine = true;

  // Refuses what the network cannot run, first failure only: a backbone
  // layer type other than "bottleneck", a learned initial query, no box
  // refinement, a decoder method other than "default".
  Result<void> validate() const;

  bool operator==(const RTDetrV2Config&) const = default;
};

// The channel count of each backbone output named in `out_features`, in
// order: "stem" is `embedding_size`, "stageN" (N from 1) is hidden_sizes[N-1].
Result<std::vector<std::uint64_t>> resnet_out_channels(const RTDetrResNetConfig& config);

}  // namespace velumi::ml::comic_text_bubble_detector

template <>
struct velumi::json::Reader<velumi::ml::comic_text_bubble_detector::RTDetrV2Config> {
  static velumi::ml::comic_text_bubble_detector::RTDetrV2Config read(Source& src);
};
