/*
 * Makes the two files a segmenter load reads, a JSON configuration and a safetensors weight file,
 * without a trained model. The weight names and shapes come from running the network's own loader
 * against a recording store; each one is then filled with values and encoded in the requested
 * element type. The single-file writer and the cache writer share that path. The cache writer also
 * stores the configuration, and takes the four integers that size the weights from it, so the two
 * files agree.
 */
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/speech_bubble_segmentation/network.h"
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"

namespace velumi::ml::speech_bubble_segmentation::testing {

// The class, mask, prototype and bin counts equal the defaults of `NetworkSizes`, so this
// configuration and a default-made `NetworkSizes` describe the same weights.
SpeechBubbleSegmentationConfig default_config(std::uint32_t input_size) {
  SpeechBubbleSegmentationConfig config;
  config.model_type = "yolov8-seg";
  config.variant = "m";
  config.input_size = input_size;
  config.num_classes = 1;
  config.num_masks = 32;
  config.num_prototypes = 256;
  config.reg_max = 16;
  config.class_names = {"bubble"};
  config.default_confidence_threshold = 0.25f;
  config.default_nms_threshold = 0.45f;
  config.mask_threshold = 0.5f;
  config.letterbox_color = 114;
  return config;
}

std::string config_json(const SpeechBubbleSegmentationConfig& c) {
  std::string names;
  // The comma depends on `names` being empty, which holds only before the first name because each
  // one brings its quotes. Names go in unescaped, so they must hold no quote or backslash.
  for (const std::string& name : c.class_names) names += fmt::format("{}\"{}\"", names.empty() ? "" : ",", name);
  // Doubled braces print as single ones. Floats print in their shortest form that reads back to
  // the same value, so 0.45f becomes 0.45.
  return fmt::format(
      R"({{"model_type":"{}","variant":"{}","input_size":{},"num_classes":{},"num_masks":{},"num_prototypes":{},)"
      R"("reg_max":{},"class_names":[{}],"default_confidence_threshold":{},"default_nms_threshold":{},)"
      R"("mask_threshold":{},"letterbox_color":{}}})",
      c.model_type, c.variant, c.input_size, c.num_classes, c.num_masks, c.num_prototypes, c.reg_max, names,
      c.default_confidence_threshold, c.default_nms_threshold, c.mask_threshold, c.letterbox_color);
}

std::vector<NamedShape> segmenter_weight_specs(const NetworkSizes& s) {
  return ml::testing::weight_specs_of([&](const WeightStore& w) {
    return SpeechBubbleSegmentation::load(w, s.multiples, s.num_classes, s.num_masks, s.num_prototypes, s.reg_max);
  });
}

std::vector<TensorBytes> segmenter_weights(const NetworkSizes& sizes, std::uint64_t seed, DType dtype) {
  std::vector<TensorBytes> tensors;
  for (const NamedShape& spec : segmenter_weight_specs(sizes)) {
    // The view needs a weight of exactly `reg_max` elements: 16 bins give 0, 0.25 and so on up to
    // 3.75.
    at::Tensor values = spec.name.ends_with("dfl.conv.weight")
                            ? at::arange(static_cast<std::int64_t>(sizes.reg_max), at::kFloat).div(4).view(spec.shape)
                            : ml::testing::conditioned_tensor(spec, seed);
    tensors.push_back(ml::testing::tensor_bytes(spec.name, values, dtype));
  }
  return tensors;
}

Result<void> write_segmenter_weights(const std::filesystem::path& path, const NetworkSizes& sizes,
                                     std::uint64_t seed, DType dtype) {
  return ml::testing::write_safetensors(path, segmenter_weights(sizes, seed, dtype));
}

Result<void> add_synthetic_segmenter(TempHfCache& cache, const SpeechBubbleSegmentationConfig& config,
                                     std::uint64_t seed, DType dtype) {
  const std::string text = config_json(config);
  VELUMI_TRY(cache.add_file(kRepository, kConfigFile, std::vector<std::uint8_t>(text.begin(), text.end())));
  // The multiples keep their defaults whatever `config.variant` says, so a configuration of
  // another variant would still get weights shaped for "m".
  const NetworkSizes sizes{.num_classes = config.num_classes, .num_masks = config.num_masks,
                           .num_prototypes = config.num_prototypes, .reg_max = config.reg_max};
  VELUMI_TRY(cache.add_file(kRepository, kWeightsFile, ml::testing::encode_safetensors(segmenter_weights(sizes, seed, dtype))));
  return {};
}

}  // namespace velumi::ml::speech_bubble_segmentation::testing
