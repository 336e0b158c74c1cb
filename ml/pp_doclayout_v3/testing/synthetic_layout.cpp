/*
 * Writes a small page-layout model into a temporary cache in the form the loader reads. One config
 * record drives both halves: it is spelled out as JSON, and the network's loader is run against it
 * to learn which tensors it asks for. add_synthetic_layout_model joins the two, adding both JSON
 * files and then the encoded weights. Since everything comes from the same record, the weight
 * shapes agree with the config written beside them.
 */
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ml/common/testing/conditioned_weights.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/pp_doclayout_v3/network.h"

namespace velumi::ml::pp_doclayout_v3::testing {
namespace {

std::string json_bools(const std::vector<bool>& values) {
  std::vector<std::string> words;
  for (bool v : values) words.emplace_back(v ? "true" : "false");
  return fmt::format("[{}]", fmt::join(words, ", "));
}

std::string json_list(const std::vector<std::uint64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

std::string json_bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// Channel counts have to chain: the stem ends in 12, where the first stage starts, each stage's
// output is the next one's input, and the last three outputs, 24, 32 and 40, return as
// `encoder_in_channels`. Members not set here keep the defaults of the config type.
PPDocLayoutV3Config tiny_layout_config() {
  PPDocLayoutV3Config c;
  HGNetV2Config& b = c.backbone_config;
  b.hidden_act = "silu";
  b.stem_channels = {3, 8, 12};
  b.stage_in_channels = {12, 16, 24, 32};
  b.stage_mid_channels = {6, 8, 8, 12};
  b.stage_out_channels = {16, 24, 32, 40};
  b.stage_num_blocks = {1, 1, 2, 1};
  b.stage_numb_of_layers = {2, 2, 3, 2};
  b.use_learnable_affine_block = true;
  c.encoder_in_channels = {24, 32, 40};
  c.encoder_hidden_dim = 16;
  // Attention splits the width among the heads, here 16 / 2 = 8 each, so the width must stay a
  // multiple of the head count.
  c.encoder_attention_heads = 2;
  c.encoder_ffn_dim = 32;
  c.d_model = 16;
  c.decoder_in_channels = {16, 16, 16};
  c.decoder_attention_heads = 2;
  c.decoder_ffn_dim = 32;
  c.decoder_layers = 2;
  c.decoder_n_points = 2;
  c.num_queries = 10;
  c.global_pointer_head_size = 8;
  c.mask_feature_channels = {8, 10};
  c.x4_feat_dim = 16;
  c.num_prototypes = 6;
  c.id2label = {{"0", "text"}, {"1", "paragraph_title"}, {"2", "figure"}, {"3", "content"}};
  return c;
}

// The three switches and the 1/255 rescale factor keep their defaults, so resizing, rescaling and
// normalising are all switched on.
PPDocLayoutV3PreprocessorConfig tiny_layout_preprocessor() {
  PPDocLayoutV3PreprocessorConfig p;
  p.size = {.height = 64, .width = 64};
  p.image_mean = {0.485f, 0.456f, 0.406f};
  p.image_std = {0.229f, 0.224f, 0.225f};
  return p;
}

// Values fill the placeholders by position, so the arguments must follow the order of the names:
// swapping two integers would still compile and give well-formed JSON with wrong numbers. Doubled
// braces print as single ones. Strings go in unescaped, so labels must hold no quote or backslash.
std::string layout_config_json(const PPDocLayoutV3Config& c) {
  const HGNetV2Config& b = c.backbone_config;
  std::vector<std::string> labels;
  for (const auto& [id, label] : c.id2label) labels.push_back(fmt::format(R"("{}": "{}")", id, label));
  const std::string backbone = fmt::format(
      R"({{"num_channels": {}, "hidden_act": "{}", "stem_channels": {}, "stem_strides": {}, "stage_in_channels": {},
    "stage_mid_channels": {}, "stage_out_channels": {}, "stage_num_blocks": {}, "stage_downsample": {},
    "stage_downsample_strides": {}, "stage_light_block": {}, "stage_kernel_size": {}, "stage_numb_of_layers": {},
    "use_learnable_affine_block": {}}})",
      b.num_channels, b.hidden_act, json_list(b.stem_channels), json_list(b.stem_strides),
      json_list(b.stage_in_channels), json_list(b.stage_mid_channels), json_list(b.stage_out_channels),
      json_list(b.stage_num_blocks), json_bools(b.stage_downsample), json_list(b.stage_downsample_strides),
      json_bools(b.stage_light_block), json_list(b.stage_kernel_size), json_list(b.stage_numb_of_layers),
      json_bool(b.use_learnable_affine_block));
  // `backbone` is already a complete JSON object and goes in without quotes, unlike the activation
  // names.
  return fmt::format(
      R"({{"activation_function": "{}", "backbone_config": {}, "batch_norm_eps": {}, "d_model": {},
  "decoder_activation_function": "{}", "decoder_attention_heads": {}, "decoder_ffn_dim": {},
  "decoder_in_channels": {}, "decoder_layers": {}, "decoder_n_points": {}, "encode_proj_layers": {},
  "encoder_activation_function": "{}", "encoder_attention_heads": {}, "encoder_ffn_dim": {},
  "encoder_hidden_dim": {}, "encoder_in_channels": {}, "encoder_layers": {}, "feat_strides": {},
  "global_pointer_head_size": {}, "hidden_expansion": {}, "id2label": {{{}}}, "layer_norm_eps": {},
  "learn_initial_query": {}, "mask_enhanced": {}, "mask_feature_channels": {}, "normalize_before": {},
  "num_feature_levels": {}, "num_prototypes": {}, "num_queries": {}, "positional_encoding_temperature": {},
  "x4_feat_dim": {}}}
)",
      c.activation_function, backbone, c.batch_norm_eps, c.d_model, c.decoder_activation_function,
      c.decoder_attention_heads, c.decoder_ffn_dim, json_list(c.decoder_in_channels), c.decoder_layers,
      c.decoder_n_points, json_list(c.encode_proj_layers), c.encoder_activation_function, c.encoder_attention_heads,
      c.encoder_ffn_dim, c.encoder_hidden_dim, json_list(c.encoder_in_channels), c.encoder_layers,
      json_list(c.feat_strides), c.global_pointer_head_size, c.hidden_expansion, fmt::join(labels, ", "),
      c.layer_norm_eps, json_bool(c.learn_initial_query), json_bool(c.mask_enhanced),
      json_list(c.mask_feature_channels), json_bool(c.normalize_before), c.num_feature_levels, c.num_prototypes,
      c.num_queries, c.positional_encoding_temperature, c.x4_feat_dim);
}

// fmt prints a float as the shortest text that reads back to the same float, so 0.485f and 1/255
// survive the trip through the file; 0.0f prints as 0, still a JSON number.
std::string layout_preprocessor_json(const PPDocLayoutV3PreprocessorConfig& p) {
  return fmt::format(
      R"({{"do_resize": {}, "do_rescale": {}, "do_normalize": {}, "image_mean": [{}], "image_std": [{}],
  "rescale_factor": {}, "size": {{"height": {}, "width": {}}}}}
)",
      json_bool(p.do_resize), json_bool(p.do_rescale), json_bool(p.do_normalize), fmt::join(p.image_mean, ", "),
      fmt::join(p.image_std, ", "), p.rescale_factor, p.size.height, p.size.width);
}

// The callback is the network's own loader, so a tensor added there turns up in this list with no
// table to update here.
std::vector<ml::testing::NamedShape> layout_weight_specs(const PPDocLayoutV3Config& config) {
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return PPDocLayoutV3Network::load(w, config); });
}

// Files are added one at a time and the first failure returns at once, with no removal of those
// added before it.
Result<void> add_synthetic_layout_model(ml::testing::TempHfCache& cache, const PPDocLayoutV3Config& config,
                                        const PPDocLayoutV3PreprocessorConfig& preprocessor, std::uint64_t seed) {
  auto text_bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  VELUMI_TRY(cache.add_file(kRepository, kConfigFile, text_bytes(layout_config_json(config))));
  VELUMI_TRY(cache.add_file(kRepository, kPreprocessorConfigFile, text_bytes(layout_preprocessor_json(preprocessor))));
  auto bytes = ml::testing::encode_safetensors(ml::testing::conditioned_weights(layout_weight_specs(config), seed));
  VELUMI_TRY(cache.add_file(kRepository, kWeightsFile, bytes));
  return {};
}

}  // namespace velumi::ml::pp_doclayout_v3::testing
