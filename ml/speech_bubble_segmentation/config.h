#pragma once
// The speech-balloon segmenter's "config.json": the network's family, size
// variant, input size, head sizes and class names, and the thresholds and
// padding grey of its inference. Every member is required; the values are
// checked after reading, when the model loads.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/read.h"

namespace velumi::ml::speech_bubble_segmentation {

// The size factors of a network variant: `depth` scales the repeats of the
// C2f blocks, `width` the channel counts and `ratio` the channels of the
// deepest stage. Only "m" exists: 0.67, 0.75, 1.5.
struct Multiples {
  double depth = 0;
  double width = 0;
  double ratio = 0;

  bool operator==(const Multiples&) const = default;
};
using VariantScales = Multiples;

struct SpeechBubbleSegmentationConfig {
  std::string model_type;  // "yolov8-seg"
  std::string variant;     // "m"
  std::uint32_t input_size = 0;
  std::uint64_t num_classes = 0;
  std::uint64_t num_masks = 0;
  std::uint64_t num_prototypes = 0;
  std::uint64_t reg_max = 0;
  std::vector<std::string> class_names;
  float default_confidence_threshold = 0;
  float default_nms_threshold = 0;
  float mask_threshold = 0;
  std::uint8_t letterbox_color = 0;

  // The first failing of eight checks, in this order: the model type is
  // "yolov8-seg", the variant "m", `input_size` a non-zero multiple of 32,
  // `num_classes` positive and equal to the number of `class_names`,
  // `num_masks`, `num_prototypes` and `reg_max` positive.
  Result<void> validate() const;

  bool operator==(const SpeechBubbleSegmentationConfig&) const = default;
};

// The factors of the configuration's variant; another variant than "m" fails
// with "unsupported YOLOv8 segmentation variant {variant}".
Result<Multiples> speech_bubble_variant_scale(const SpeechBubbleSegmentationConfig& config);

}  // namespace velumi::ml::speech_bubble_segmentation

template <>
struct velumi::json::Reader<velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig> {
  static velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig read(Source& src);
};
