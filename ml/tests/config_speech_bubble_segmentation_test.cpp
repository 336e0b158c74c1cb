/*
 * Checks the segmentation model's config in two stages: parsing, which enforces types, integer
 * ranges and the presence of members, and validate(), which judges whether the values make sense
 * together. A table of valid members is the common source; file() renders it as JSON with some
 * members replaced or dropped. Text that parses can therefore still fail validation, as an
 * input_size of 0 does. The variant's scale factors are looked up last, from the validated record.
 */
#include "ml/speech_bubble_segmentation/config.h"

#include <map>

#include <gtest/gtest.h>

#include "ml/tests/config_expect.h"

namespace velumi::ml::speech_bubble_segmentation {
namespace {

using testing::expect_refused;
using testing::parse_ok;

// Every member, in declaration order, as "name":value; a test drops or
// replaces members by name.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"model_type", R"("yolov8-seg")"},
    {"variant", R"("m")"},
    {"input_size", "640"},
    {"num_classes", "1"},
    {"num_masks", "32"},
    {"num_prototypes", "256"},
    {"reg_max", "16"},
    {"class_names", R"(["bubble"])"},
    {"default_confidence_threshold", "0.25"},
    {"default_nms_threshold", "0.45"},
    {"mask_threshold", "0.5"},
    {"letterbox_color", "114"},
};

// Maps a member name to its replacement JSON text, where an empty text drops the member. extra is
// placed first and has to end with its own comma. Names that are not in kMembers have no effect,
// so new keys can only come in through extra.
std::string file(const std::map<std::string, std::string>& changes = {}, std::string_view extra = "") {
  std::string out = "{";
  out += extra;
  for (const auto& [name, value] : kMembers) {
    auto change = changes.find(name);
    if (change != changes.end() && change->second.empty()) continue;  // dropped
    // Looking at the last character, not at the position in the list, keeps the commas right when
    // the first member is dropped or when extra already ended with one.
    if (out.back() != '{' && out.back() != ',') out += ",";
    out += fmt::format(R"("{}":{})", name, change != changes.end() ? change->second : value);
  }
  return out + "}";
}

TEST(SpeechBubbleSegmentationConfig, ReadsEveryMember) {
  // architecture is an unknown key; its nested value is skipped.
  auto c = parse_ok<SpeechBubbleSegmentationConfig>(file({}, R"("architecture":{"x":[1]},)"));
  EXPECT_EQ(c.model_type, "yolov8-seg");
  EXPECT_EQ(c.variant, "m");
  EXPECT_EQ(c.input_size, 640u);
  EXPECT_EQ(c.num_classes, 1u);
  EXPECT_EQ(c.num_masks, 32u);
  EXPECT_EQ(c.num_prototypes, 256u);
  EXPECT_EQ(c.reg_max, 16u);
  EXPECT_EQ(c.class_names, std::vector<std::string>{"bubble"});
  EXPECT_EQ(c.default_confidence_threshold, 0.25f);
  EXPECT_EQ(c.default_nms_threshold, 0.45f);
  EXPECT_EQ(c.mask_threshold, 0.5f);
  EXPECT_EQ(c.letterbox_color, 114);

  // Integers are accepted for the float thresholds, and 255 is the largest letterbox_color a u8
  // can hold.
  auto integers = parse_ok<SpeechBubbleSegmentationConfig>(
      file({{"default_confidence_threshold", "0"}, {"mask_threshold", "1"}, {"letterbox_color", "255"}}));
  EXPECT_EQ(integers.default_confidence_threshold, 0.0f);
  EXPECT_EQ(integers.mask_threshold, 1.0f);
  EXPECT_EQ(integers.letterbox_color, 255);
  EXPECT_EQ(parse_ok<SpeechBubbleSegmentationConfig>(file({{"letterbox_color", "0"}, {"input_size", "0"}})).input_size, 0u);
  auto positional =
      parse_ok<SpeechBubbleSegmentationConfig>(R"(["yolov8-seg","m",640,1,32,256,16,["bubble"],0.25,0.45,0.5,114])");
  // Equal to c, which was read with the extra key, so the skipped key leaves no trace in the
  // record.
  EXPECT_EQ(positional, c);
}

TEST(SpeechBubbleSegmentationConfig, RefusedFiles) {
  // With two members absent, the one declared earlier is named: variant, not letterbox_color. A
  // number of the wrong kind, 114.0, is an invalid type, while an integer out of range, 256, is an
  // invalid value. The duplicate arises because extra gives variant before the table does.
  expect_refused<SpeechBubbleSegmentationConfig>({
      {file({{"letterbox_color", ""}}), "missing field `letterbox_color`"},
      {file({{"letterbox_color", ""}, {"variant", ""}}), "missing field `variant`"},
      {file({{"letterbox_color", "114.0"}}), "letterbox_color: invalid type: floating point `114.0`, expected u8"},
      {file({{"letterbox_color", "256"}}), "letterbox_color: invalid value: integer `256`, expected u8"},
      {file({{"letterbox_color", "-1"}}), "invalid value: integer `-1`, expected u8"},
      {file({{"input_size", "4294967296"}}), "input_size: invalid value: integer `4294967296`, expected u32"},
      {file({{"class_names", R"(["bubble",1])"}}), "class_names[1]: invalid type: integer `1`, expected a string"},
      {file({}, R"("variant":"m",)"), "duplicate field `variant`"},
      {R"(["yolov8-seg","m",640,1,32,256,16,["bubble"],0.25,0.45,0.5])",
       "invalid length 11, expected struct SpeechBubbleSegmentationConfig with 12 elements"},
  });
}

TEST(SpeechBubbleSegmentationConfig, ValidationStopsAtTheFirstFailedCheckInOrder) {
  const auto valid = parse_ok<SpeechBubbleSegmentationConfig>(file());
  EXPECT_TRUE(valid.validate());
  // 32 is accepted, while 630 in the table below is not, since 630 = 19 · 32 + 22.
  EXPECT_TRUE(parse_ok<SpeechBubbleSegmentationConfig>(file({{"input_size", "32"}})).validate());
  struct Row {
    std::map<std::string, std::string> changes;
    std::string message;
  };
  // The num_classes row of 0 also empties class_names, so the two counts agree and only the check
  // for a positive number can object. With num_classes 2 the single default name is one too few.
  const Row rows[] = {
      {{{"model_type", R"("yolov8")"}}, "unsupported speech bubble model type yolov8"},
      {{{"variant", R"("n")"}}, "unsupported YOLOv8 segmentation variant n"},
      {{{"input_size", "0"}}, "invalid input_size 0"},
      {{{"input_size", "630"}}, "invalid input_size 630"},
      // A multiple of 32 whose square input would take gigabytes.
      {{{"input_size", "16384"}}, "invalid input_size 16384"},
      {{{"num_classes", "0"}, {"class_names", "[]"}}, "num_classes must be positive"},
      {{{"num_classes", "2"}}, "expected 2 class names, found 1"},
      {{{"num_masks", "0"}}, "num_masks must be positive"},
      {{{"num_prototypes", "0"}}, "num_prototypes must be positive"},
      {{{"reg_max", "0"}}, "reg_max must be positive"},
      // Two faults: only the first in check order is reported.
      {{{"variant", R"("x")"}, {"input_size", "100"}}, "unsupported YOLOv8 segmentation variant x"},
      {{{"num_masks", "0"}, {"reg_max", "0"}}, "num_masks must be positive"},
      {{{"input_size", "100"}, {"model_type", R"("detr")"}}, "unsupported speech bubble model type detr"},
  };
  // Parsing has to succeed for each row, so that the failure is shown to come from validate() and
  // not from the reader.
  for (const Row& row : rows) {
    auto config = parse_ok<SpeechBubbleSegmentationConfig>(file(row.changes));
    auto checked = config.validate();
    ASSERT_FALSE(checked) << row.message;
    EXPECT_EQ(checked.error().to_string(), row.message);
  }

  auto scales = speech_bubble_variant_scale(valid);
  ASSERT_TRUE(scales);
  EXPECT_EQ(*scales, (Multiples{.depth = 0.67, .width = 0.75, .ratio = 1.5}));
  // Changing a copy in memory bypasses the parser and validate(): the lookup itself refuses a
  // variant it has no factors for, with the same wording as validation.
  auto other = valid;
  other.variant = "s";
  ASSERT_FALSE(speech_bubble_variant_scale(other));
  EXPECT_EQ(speech_bubble_variant_scale(other).error().to_string(), "unsupported YOLOv8 segmentation variant s");
}

}  // namespace
}  // namespace velumi::ml::speech_bubble_segmentation
