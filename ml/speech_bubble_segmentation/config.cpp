#include "ml/speech_bubble_segmentation/config.h"

#include "ml/common/config/json_config.h"
#include "ml/common/config/value_lists.h"

using velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig;

SpeechBubbleSegmentationConfig velumi::json::Reader<SpeechBubbleSegmentationConfig>::read(Source& src) {
  using P = Presence;
  static constexpr MemberSpec members[] = {
      {"model_type", P::required},     {"variant", P::required},
      {"input_size", P::required},     {"num_classes", P::required},
      {"num_masks", P::required},      {"num_prototypes", P::required},
      {"reg_max", P::required},        {"class_names", P::required},
      {"default_confidence_threshold", P::required}, {"default_nms_threshold", P::required},
      {"mask_threshold", P::required}, {"letterbox_color", P::required}};
  SpeechBubbleSegmentationConfig out;
  read_record(src, {"SpeechBubbleSegmentationConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.model_type = read_string(src); break;
      case 1: out.variant = read_string(src); break;
      case 2: out.input_size = read_u32(src); break;
      case 3: out.num_classes = read_usize(src); break;
      case 4: out.num_masks = read_usize(src); break;
      case 5: out.num_prototypes = read_usize(src); break;
      case 6: out.reg_max = read_usize(src); break;
      case 7: out.class_names = velumi::ml::read_string_list(src); break;
      case 8: out.default_confidence_threshold = read_f32(src); break;
      case 9: out.default_nms_threshold = read_f32(src); break;
      case 10: out.mask_threshold = read_f32(src); break;
      case 11: out.letterbox_color = velumi::ml::read_config_u8(src); break;
    }
  });
  return out;
}
