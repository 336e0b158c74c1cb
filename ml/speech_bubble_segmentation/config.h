#pragma once
// The speech-balloon segmenter's "config.json": the network's family, size
// variant, input size, head sizes and class names, and the thresholds and
// padding grey of its inference. Every member is required; the values are
// checked after reading, when the model loads.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/read.h"

namespace velumi::ml::speech_bubble_segmentation {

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

  bool operator==(const SpeechBubbleSegmentationConfig&) const = default;
};

}  // namespace velumi::ml::speech_bubble_segmentation

template <>
struct velumi::json::Reader<velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig> {
  static velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig read(Source& src);
};
