#pragma once
// The residual backbone of the comic text and bubble detector: the
// `backbone_config` member of its "config.json". Every member has a default,
// so a default-constructed record is the whole default backbone
// (`default_rt_detr_resnet_config`). `layer_type` and `hidden_act` are kept as
// written; the detector checks and resolves them when it loads.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "ml/pp_doclayout_v3/defaults.h"

namespace velumi::ml::comic_text_bubble_detector {

inline std::vector<std::uint64_t> default_resnet_hidden_sizes() { return {256, 512, 1024, 2048}; }
inline std::vector<std::uint64_t> default_resnet_depths() { return {3, 4, 6, 3}; }
inline std::string default_resnet_layer_type() { return "bottleneck"; }
inline std::vector<std::string> default_resnet_out_features() { return {"stage2", "stage3", "stage4"}; }

struct RTDetrResNetConfig {
  std::uint64_t num_channels = 3;
  std::uint64_t embedding_size = 64;
  std::vector<std::uint64_t> hidden_sizes = default_resnet_hidden_sizes();
  std::vector<std::uint64_t> depths = default_resnet_depths();
  std::string layer_type = default_resnet_layer_type();
  std::string hidden_act = pp_doclayout_v3::default_relu();
  bool downsample_in_first_stage = false;
  bool downsample_in_bottleneck = false;
  std::vector<std::string> out_features = default_resnet_out_features();

  bool operator==(const RTDetrResNetConfig&) const = default;
};

inline RTDetrResNetConfig default_rt_detr_resnet_config() { return {}; }

}  // namespace velumi::ml::comic_text_bubble_detector

template <>
struct velumi::json::Reader<velumi::ml::comic_text_bubble_detector::RTDetrResNetConfig> {
  static velumi::ml::comic_text_bubble_detector::RTDetrResNetConfig read(Source& src);
};
