#pragma once
// The page-layout model's default values for absent members of its model
// files; the comic text and bubble detector's record shares the activation
// and encoder defaults. Each call returns a fresh value.

#include <cstdint>
#include <string>
#include <vector>

namespace velumi::ml::pp_doclayout_v3 {

inline std::string default_silu() { return "silu"; }
inline std::string default_relu() { return "relu"; }
inline std::string default_gelu() { return "gelu"; }
inline std::vector<std::uint64_t> default_decoder_in_channels() { return {256, 256, 256}; }
inline std::vector<std::uint64_t> default_encode_proj_layers() { return {2}; }
inline std::vector<std::uint64_t> default_encoder_in_channels() { return {512, 1024, 2048}; }
inline std::vector<std::uint64_t> default_feat_strides() { return {8, 16, 32}; }
inline std::vector<std::uint64_t> default_pair_64() { return {64, 64}; }

// HGNetV2 backbone.
inline std::vector<std::uint64_t> default_stem_channels() { return {3, 32, 48}; }
inline std::vector<std::uint64_t> default_stem_strides() { return {2, 1, 1, 2, 1}; }
inline std::vector<std::uint64_t> default_stage_in_channels() { return {48, 128, 512, 1024}; }
inline std::vector<std::uint64_t> default_stage_mid_channels() { return {48, 96, 192, 384}; }
inline std::vector<std::uint64_t> default_stage_out_channels() { return {128, 512, 1024, 2048}; }
inline std::vector<std::uint64_t> default_stage_num_blocks() { return {1, 1, 3, 1}; }
inline std::vector<bool> default_stage_downsample() { return {false, true, true, true}; }
inline std::vector<std::uint64_t> default_stage_downsample_strides() { return {2, 2, 2, 2}; }
inline std::vector<bool> default_stage_light_block() { return {false, false, true, true}; }
inline std::vector<std::uint64_t> default_stage_kernel_size() { return {3, 3, 5, 5}; }
inline std::vector<std::uint64_t> default_stage_numb_of_layers() { return {6, 6, 6, 6}; }

}  // namespace velumi::ml::pp_doclayout_v3
