/*
 * Produces a small detector repository for tests: two JSON files and a weights file, put into a
 * temporary cache. The JSON text and the weight shapes come from the same configuration record, so
 * a loader that reads the files back asks for the tensors that were written. The tiny records are
 * ready-made inputs, but a caller may pass others to the same functions.
 */
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/common/testing/conditioned_weights.h"

namespace velumi::ml::comic_text_bubble_detector::testing {
namespace {

// An empty list becomes "[]", which is still valid JSON.
std::string json_list(const std::vector<std::uint64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }
std::string json_bool(bool v) { return v ? "true" : "false"; }

// Quotes are added but nothing is escaped, so the strings must not contain quotes, backslashes or
// control characters.
std::string json_strings(const std::vector<std::string>& values) {
  std::vector<std::string> quoted;
  for (const std::string& v : values) quoted.push_back(fmt::format("\"{}\"", v));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// Fields not set here keep the defaults of their records. The widths are chosen together: the
// encoder, the decoder inputs and `d_model` are all 32, which 4 heads split into 8 each.
RTDetrV2Config tiny_detector_config() {
  RTDetrV2Config c;
  RTDetrResNetConfig& b = c.backbone_config;
  b.embedding_size = 8;
  // Each size is a multiple of 4, as the bottlenecks need: their middle widths are 4, 6, 8 and 10.
  b.hidden_sizes = {16, 24, 32, 40};
  // The second layer of stage 2 is the only one with an identity shortcut. If the first stage does
  // not downsample, its layer has the unpooled shortcut (8 → 16 channels) and the later stages
  // open with the pooled one, so all three kinds occur.
  b.depths = {1, 2, 1, 1};
  c.encoder_hidden_dim = 32;
  c.encoder_attention_heads = 4;
  c.encoder_ffn_dim = 64;
  c.hidden_expansion = 0.5;
  c.d_model = 32;
  c.decoder_in_channels = {32, 32, 32};
  c.num_feature_levels = 4;
  c.decoder_n_levels = 4;
  c.decoder_n_points = 2;
  c.decoder_attention_heads = 4;
  c.decoder_ffn_dim = 64;
  c.decoder_layers = 2;
  c.num_queries = 10;
  // Classes 1 and 2 are the ones page detection treats as text, so these ids must keep their
  // meaning.
  c.id2label = {{"0", "bubble"}, {"1", "text_bubble"}, {"2", "text_free"}};
  return c;
}

RTDetrImageProcessorConfig tiny_detector_preprocessor() {
  RTDetrImageProcessorConfig p;
  p.size = {.height = 64, .width = 64};
  // Off by default; switching it on brings the default mean and deviation into use.
  p.do_normalize = true;
  return p;
}

// Doubled braces in the formats are literal braces, single pairs are filled in order. The
// arguments must therefore follow the members exactly, since two swapped numbers would still give
// valid JSON.
std::string detector_config_json(const RTDetrV2Config& c) {
  const RTDetrResNetConfig& b = c.backbone_config;
  std::vector<std::string> labels;
  // Turns each label into a `"0": "bubble"` pair; the pairs are joined later inside the braces of
  // "id2label". Ids and labels go in unescaped.
  for (const auto& [id, label] : c.id2label) labels.push_back(fmt::format(R"("{}": "{}")", id, label));
  const std::string backbone = fmt::format(
      R"({{"num_channels": {}, "embedding_size": {}, "hidden_sizes": {}, "depths": {}, "layer_type": "{}",
    "hidden_act": "{}", "downsample_in_first_stage": {}, "downsample_in_bottleneck": {}, "out_features": {}}})",
      b.num_channels, b.embedding_size, json_list(b.hidden_sizes), json_list(b.depths), b.layer_type, b.hidden_act,
      json_bool(b.downsample_in_first_stage), json_bool(b.downsample_in_bottleneck), json_strings(b.out_features));
  return fmt::format(
      R"({{"activation_function": "{}", "backbone_config": {}, "batch_norm_eps": {}, "d_model": {},
  "decoder_activation_function": "{}", "decoder_attention_heads": {}, "decoder_ffn_dim": {},
  "decoder_in_channels": {}, "decoder_layers": {}, "decoder_n_levels": {}, "decoder_n_points": {},
  "decoder_offset_scale": {}, "encode_proj_layers": {}, "encoder_activation_function": "{}",
  "encoder_attention_heads": {}, "encoder_ffn_dim": {}, "encoder_hidden_dim": {}, "encoder_in_channels": {},
  "encoder_layers": {}, "hidden_expansion": {}, "id2label": {{{}}}, "layer_norm_eps": {}, "normalize_before": {},
  "num_feature_levels": {}, "num_labels": {}, "num_queries": {}, "positional_encoding_temperature": {}}}
)",
      c.activation_function, backbone, c.batch_norm_eps, c.d_model, c.decoder_activation_function,
      c.decoder_attention_heads, c.decoder_ffn_dim, json_list(c.decoder_in_channels), c.decoder_layers,
      c.decoder_n_levels, c.decoder_n_points, c.decoder_offset_scale, json_list(c.encode_proj_layers),
      c.encoder_activation_function, c.encoder_attention_heads, c.encoder_ffn_dim, c.encoder_hidden_dim,
      json_list(c.encoder_in_channels), c.encoder_layers, c.hidden_expansion, fmt::join(labels, ", "),
      c.layer_norm_eps, json_bool(c.normalize_before), c.num_feature_levels, c.num_labels, c.num_queries,
      c.positional_encoding_temperature);
}

// Floating-point values are printed with the shortest digits that read back as the same value, so
// the rescale factor survives the trip through text.
std::string detector_preprocessor_json(const RTDetrImageProcessorConfig& p) {
  return fmt::format(
      R"({{"do_resize": {}, "do_rescale": {}, "do_normalize": {}, "image_mean": [{}], "image_std": [{}],
  "rescale_factor": {}, "size": {{"height": {}, "width": {}}}}}
)",
      json_bool(p.do_resize), json_bool(p.do_rescale), json_bool(p.do_normalize), fmt::join(p.image_mean, ", "),
      fmt::join(p.image_std, ", "), p.rescale_factor, p.size.height, p.size.width);
}

// Runs the real model loader to learn which tensors it asks for, instead of keeping a list here. A
// change to the network's layers thus needs no change in this function.
std::vector<ml::testing::NamedShape> detector_weight_specs(const RTDetrV2Config& config) {
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return load_rtdetr_model(w, config); });
}

// Adds the configuration, the preprocessor file and the weights in that order and stops at the
// first failure, without removing what was already added.
Result<void> add_synthetic_detector_model(ml::testing::TempHfCache& cache, const RTDetrV2Config& config,
                                          const RTDetrImageProcessorConfig& preprocessor, std::uint64_t seed) {
  auto text_bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  VELUMI_TRY(cache.add_file(kRepository, kConfigFile, text_bytes(detector_config_json(config))));
  VELUMI_TRY(cache.add_file(kRepository, kPreprocessorConfigFile, text_bytes(detector_preprocessor_json(preprocessor))));
  // The shapes come from the same `config` that was written as JSON above; using another one would
  // make the loader and the weights disagree.
  auto bytes = ml::testing::encode_safetensors(ml::testing::conditioned_weights(detector_weight_specs(config), seed));
  VELUMI_TRY(cache.add_file(kRepository, kWeightsFile, bytes));
  return {};
}

}  // namespace velumi::ml::comic_text_bubble_detector::testing
