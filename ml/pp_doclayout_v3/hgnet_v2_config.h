#pragma once
// The HGNetV2 backbone of the page-layout model: the `backbone_config` member
// of its "config.json". Every member has a default, so a default-constructed
// record is the whole default backbone. Lengths are not checked here; the
// network builder refuses lists too short for it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/read.h"
#include "ml/pp_doclayout_v3/defaults.h"

namespace velumi::ml::pp_doclayout_v3 {

struct HGNetV2Config {
  std::uint64_t num_channels = 3;
  std::string hidden_act = default_relu();
  std::vector<std::uint64_t> stem_channels = default_stem_channels();
  std::vector<std::uint64_t> stem_strides = default_stem_strides();
  std::vector<std::uint64_t> stage_in_channels = default_stage_in_channels();
  std::vector<std::uint64_t> stage_mid_channels = default_stage_mid_channels();
  std::vector<std::uint64_t> stage_out_channels = default_stage_out_channels();
  std::vector<std::uint64_t> stage_num_blocks = default_stage_num_blocks();
  std::vector<bool> stage_downsample = default_stage_downsample();
  std::vector<std::uint64_t> stage_downsample_strides = default_stage_downsample_strides();
  std::vector<bool> stage_light_block = default_stage_light_block();
  std::vector<std::uint64_t> stage_kernel_size = default_stage_kernel_size();
  std::vector<std::uint64_t> stage_numb_of_layers = default_stage_numb_of_layers();
  bool use_learnable_affine_block = false;

  bool operator==(const HGNetV2Config&) const = default;
};

}  // namespace velumi::ml::pp_doclayout_v3

template <>
struct velumi::json::Reader<velumi::ml::pp_doclayout_v3::HGNetV2Config> {
  static velumi::ml::pp_doclayout_v3::HGNetV2Config read(Source& src);
};
