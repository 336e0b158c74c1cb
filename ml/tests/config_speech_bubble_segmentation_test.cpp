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

std::string file(const std::map<std::string, std::string>& changes = {}, std::string_view extra = "") {
  std::string out = "{";
  out += extra;
  for (const auto& [name, value] : kMembers) {
    auto change = changes.find(name);
    if (change != changes.end() && change->second.empty()) continue;  // dropped
    if (out.back() != '{' && out.back() != ',') out += ",";
    out += fmt::format(R"("{}":{})", name, change != changes.end() ? change->second : value);
  }
  return out + "}";
}

TEST(SpeechBubbleSegmentationConfig, ReadsEveryMember) {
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

  auto integers = parse_ok<SpeechBubbleSegmentationConfig>(
      file({{"default_confidence_threshold", "0"}, {"mask_threshold", "1"}, {"letterbox_color", "255"}}));
  EXPECT_EQ(integers.default_confidence_threshold, 0.0f);
  EXPECT_EQ(integers.mask_threshold, 1.0f);
  EXPECT_EQ(integers.letterbox_color, 255);
  EXPECT_EQ(parse_ok<SpeechBubbleSegmentationConfig>(file({{"letterbox_color", "0"}, {"input_size", "0"}})).input_size, 0u);
  auto positional =
      parse_ok<SpeechBubbleSegmentationConfig>(R"(["yolov8-seg","m",640,1,32,256,16,["bubble"],0.25,0.45,0.5,114])");
  EXPECT_EQ(positional, c);
}

TEST(SpeechBubbleSegmentationConfig, RefusedFiles) {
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

}  // namespace
}  // namespace velumi::ml::speech_bubble_segmentation
