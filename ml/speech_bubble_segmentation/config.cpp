/*
 * Reads the balloon model's settings from JSON, checks them and maps the variant to its scaling
 * factors. Reading and checking are separate steps: the reader only fills the record, and
 * validate() must be called on it to reject values the network cannot be built from. The scale
 * lookup tests the variant again, so it also fails cleanly on a record that was never validated.
 */
#include "ml/speech_bubble_segmentation/config.h"

#include "ml/common/config/input_size.h"
#include "ml/common/config/json_config.h"
#include "ml/common/config/value_lists.h"

using velumi::ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig;

SpeechBubbleSegmentationConfig velumi::json::Reader<SpeechBubbleSegmentationConfig>::read(Source& src) {
  using P = Presence;
  // The position in this table is the number handed to the switch below, so a new or moved member
  // needs its case renumbered too. Each case reads exactly one value, which leaves the source at
  // the next member.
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

namespace velumi::ml::speech_bubble_segmentation {

// Stops at the first broken rule, so one error is reported at a time. YOLOv8's coarsest map has
// stride 32, hence the multiple of 32: 640 passes and gives 20 cells a side, 650 fails.
Result<void> SpeechBubbleSegmentationConfig::validate() const {
  if (model_type != "yolov8-seg") return fail("unsupported speech bubble model type {}", model_type);
  if (variant != "m") return fail("unsupported YOLOv8 segmentation variant {}", variant);
  // No file states the size the network was trained at: the side is bounded
  // by what a forward pass may take.
  if (input_size == 0 || input_size % 32 != 0 || input_size > kMaxModelInputSide)
    return fail("invalid input_size {}", input_size);
  // Tested before the name count, since zero classes with an empty name list would match there.
  if (num_classes == 0) return fail("num_classes must be positive");
  if (class_names.size() != num_classes)
    return fail("expected {} class names, found {}", num_classes, class_names.size());
  if (num_masks == 0) return fail("num_masks must be positive");
  if (num_prototypes == 0) return fail("num_prototypes must be positive");
  if (reg_max == 0) return fail("reg_max must be positive");
  return {};
}

Result<Multiples> speech_bubble_variant_scale(const SpeechBubbleSegmentationConfig& config) {
  // In YOLOv8, depth scales the block repeats (3 · 0.67 = 2.01, so 2), width the channels (64
  // becomes 48), and ratio widens the deepest stage further: 512 · 0.75 · 1.5 = 576. Another
  // variant needs an entry here and in validate().
  if (config.variant == "m") return Multiples{.depth = 0.67, .width = 0.75, .ratio = 1.5};
  return fail("unsupported YOLOv8 segmentation variant {}", config.variant);
}

}  // namespace velumi::ml::speech_bubble_segmentation
