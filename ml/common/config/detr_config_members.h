#pragma once
// The "config.json" members that both detection-transformer models (the
// page-layout model and the comic text and bubble detector) share, read into
// whichever record holds them: each record's reader hands over a member by
// name first and reads only its own members itself.
//
//   read_record(src, spec, [&](std::size_t m) {
//     if (read_detr_config_member(src, kMembers[m].name, out)) return;
//     switch (m) { ... }   // the model's own members
//   });

#include <string_view>

#include "base/json/read.h"
#include "ml/common/config/json_config.h"
#include "ml/common/config/value_lists.h"

namespace velumi::ml {

// True when `name` is a shared member, read from `src` into `out`.
template <class Config>
bool read_detr_config_member(json::Source& src, std::string_view name, Config& out) {
  using namespace velumi::json;
  if (name == "activation_dropout") out.activation_dropout = read_f64(src);
  else if (name == "activation_function") out.activation_function = read_string(src);
  else if (name == "anchor_image_size") out.anchor_image_size = read_optional(src, [&] { return read_u64_list(src); });
  else if (name == "attention_dropout") out.attention_dropout = read_f64(src);
  else if (name == "batch_norm_eps") out.batch_norm_eps = read_f64(src);
  else if (name == "d_model") out.d_model = read_u64(src);
  else if (name == "decoder_activation_function") out.decoder_activation_function = read_string(src);
  else if (name == "decoder_attention_heads") out.decoder_attention_heads = read_u64(src);
  else if (name == "decoder_ffn_dim") out.decoder_ffn_dim = read_u64(src);
  else if (name == "decoder_in_channels") out.decoder_in_channels = read_u64_list(src);
  else if (name == "decoder_layers") out.decoder_layers = read_u64(src);
  else if (name == "decoder_n_points") out.decoder_n_points = read_u64(src);
  else if (name == "dropout") out.dropout = read_f64(src);
  else if (name == "encode_proj_layers") out.encode_proj_layers = read_u64_list(src);
  else if (name == "encoder_activation_function") out.encoder_activation_function = read_string(src);
  else if (name == "encoder_attention_heads") out.encoder_attention_heads = read_u64(src);
  else if (name == "encoder_ffn_dim") out.encoder_ffn_dim = read_u64(src);
  else if (name == "encoder_hidden_dim") out.encoder_hidden_dim = read_u64(src);
  else if (name == "encoder_in_channels") out.encoder_in_channels = read_u64_list(src);
  else if (name == "encoder_layers") out.encoder_layers = read_u64(src);
  else if (name == "feat_strides") out.feat_strides = read_u64_list(src);
  else if (name == "hidden_expansion") out.hidden_expansion = read_f64(src);
  else if (name == "id2label") out.id2label = read_string_map(src);
  else if (name == "layer_norm_eps") out.layer_norm_eps = read_f64(src);
  else if (name == "learn_initial_query") out.learn_initial_query = read_bool(src);
  else if (name == "normalize_before") out.normalize_before = read_bool(src);
  else if (name == "num_feature_levels") out.num_feature_levels = read_u64(src);
  else if (name == "num_queries") out.num_queries = read_u64(src);
  else if (name == "positional_encoding_temperature") out.positional_encoding_temperature = read_u64(src);
  else return false;
  return true;
}

}  // namespace velumi::ml
