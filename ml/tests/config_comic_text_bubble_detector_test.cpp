/*
 * Covers the detector's configuration records: the network, its ResNet backbone and the image
 * preprocessor. Parsing fills absent members with defaults and reports malformed ones by path,
 * while validate() is a separate later step that turns down well-formed settings the network does
 * not support. The backbone's named output features are then resolved to channel counts by
 * resnet_out_channels. Most tests feed short JSON texts through the shared table helpers.
 */
#include "ml/comic_text_bubble_detector/config.h"

#include <gtest/gtest.h>

#include "ml/comic_text_bubble_detector/preprocessor_config.h"
#include "ml/tests/config_expect.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

using testing::expect_refused;
using testing::parse_ok;
using U64s = std::vector<std::uint64_t>;

// Pins every default that a sparse model file falls back on, so changing one of them changes how
// such files load and must be reflected here.
TEST(RTDetrV2Config, EmptyObjectIsTheDefaultRecord) {
  auto c = parse_ok<RTDetrV2Config>("{}");
  EXPECT_EQ(c.d_model, 256u);
  EXPECT_EQ(c.encoder_hidden_dim, 256u);
  EXPECT_EQ(c.encoder_layers, 1u);
  EXPECT_EQ(c.decoder_layers, 6u);
  EXPECT_EQ(c.num_queries, 300u);
  EXPECT_EQ(c.num_labels, 3u);
  EXPECT_EQ(c.num_feature_levels, 3u);
  EXPECT_EQ(c.positional_encoding_temperature, 10000u);
  EXPECT_EQ(c.batch_norm_eps, 1e-5);
  EXPECT_EQ(c.layer_norm_eps, 1e-5);
  EXPECT_EQ(c.decoder_offset_scale, 0.5);
  EXPECT_EQ(c.hidden_expansion, 1.0);
  EXPECT_EQ(c.dropout + c.activation_dropout + c.attention_dropout, 0.0);
  EXPECT_EQ(c.activation_function, "silu");
  EXPECT_EQ(c.decoder_activation_function, "relu");
  EXPECT_EQ(c.encoder_activation_function, "gelu");
  EXPECT_EQ(c.decoder_method, "default");
  EXPECT_TRUE(c.freeze_backbone_batch_norms && c.use_focal_loss && c.with_box_refine);
  EXPECT_FALSE(c.learn_initial_query || c.normalize_before);
  // Unset, which is distinct from an empty list.
  EXPECT_FALSE(c.anchor_image_size);
  EXPECT_TRUE(c.id2label.empty());
  EXPECT_EQ(c.backbone_config, default_rt_detr_resnet_config());
  EXPECT_EQ(c.feat_strides, (U64s{8, 16, 32}));
  EXPECT_EQ(c.encode_proj_layers, (U64s{2}));
  EXPECT_EQ(c.encoder_in_channels, (U64s{512, 1024, 2048}));
  EXPECT_EQ(c.decoder_in_channels, (U64s{256, 256, 256}));
  // Every member has a default, so an array may stop early, even before its first element.
  EXPECT_EQ(parse_ok<RTDetrV2Config>("[]"), c);
  EXPECT_TRUE(c.validate());
}

TEST(RTDetrV2Config, AcceptedMembers) {
  // "feature_strides" is a second spelling that fills the same member as "feat_strides".
  EXPECT_EQ(parse_ok<RTDetrV2Config>(R"({"feature_strides":[4,8]})").feat_strides, (U64s{4, 8}));
  EXPECT_EQ(parse_ok<RTDetrV2Config>(R"({"anchor_image_size":null})").anchor_image_size, std::nullopt);
  EXPECT_EQ(parse_ok<RTDetrV2Config>(R"({"anchor_image_size":[640,640]})").anchor_image_size, (U64s{640, 640}));
  EXPECT_EQ(parse_ok<RTDetrV2Config>(R"({"decoder_offset_scale":1})").decoder_offset_scale, 1.0);
  // A repeated key inside a map is not an error, unlike a repeated record member: the last value
  // wins, so "10" ends as "c" and two entries remain. Keys order as text, which puts "10" before
  // "2"; numeric order would reverse them.
  auto labels = parse_ok<RTDetrV2Config>(R"({"id2label":{"10":"a","2":"b","10":"c"}})").id2label;
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels.begin()->first, "10");
  EXPECT_EQ(labels.at("10"), "c");
  // Members the record does not know are skipped without looking at their type, so even the odd
  // list under "initializer_range" leaves the record at its defaults.
  auto skipped = parse_ok<RTDetrV2Config>(
      R"({"model_type":"rt_detr_v2","num_denoising":100,"box_noise_scale":1.0,"label_noise_ratio":0.5,"initializer_range":[{}]})");
  EXPECT_EQ(skipped, RTDetrV2Config{});
  // The two elements fill the first two members, activation_dropout and activation_function; the
  // rest keep their defaults.
  auto positional = parse_ok<RTDetrV2Config>(R"([0.1,"relu"])");
  EXPECT_EQ(positional.activation_dropout, 0.1);
  EXPECT_EQ(positional.activation_function, "relu");
  EXPECT_EQ(positional.d_model, 256u);
  // The spelling is kept as written; parsing neither folds case nor checks the name.
  auto upper = parse_ok<RTDetrV2Config>(R"({"encoder_activation_function":"GELU"})");
  EXPECT_EQ(upper.encoder_activation_function, "GELU");
}

TEST(RTDetrV2Config, RefusedMembers) {
  // Both spellings of the strides in one object count as a duplicate, in either order, and the
  // error uses the main name. Null is refused for decoder_method even though it has a default;
  // contrast anchor_image_size, where null means unset. Errors inside nested values carry their
  // path, such as "id2label.0".
  expect_refused<RTDetrV2Config>({
      {R"({"feat_strides":[8],"feature_strides":[8]})", "duplicate field `feat_strides`"},
      {R"({"feature_strides":[8],"feat_strides":[8]})", "duplicate field `feat_strides`"},
      {R"({"d_model":256.0})", "d_model: invalid type: floating point `256.0`, expected u64"},
      {R"({"d_model":-1})", "invalid value: integer `-1`"},
      {R"({"dropout":"0.1"})", "dropout: invalid type: string \"0.1\", expected f64"},
      {R"({"decoder_method":null})", "decoder_method: invalid type: null, expected a string"},
      {R"({"id2label":{"0":1}})", "id2label.0: invalid type: integer `1`, expected a string"},
      {R"({"use_focal_loss":1})", "use_focal_loss: invalid type: integer `1`, expected a boolean"},
      {R"({"backbone_config":{"depths":[1],"depths":[1]}})", "backbone_config: duplicate field `depths`"},
      {R"(null)", "invalid type: null, expected struct RTDetrV2Config"},
  });
}

TEST(RTDetrV2Config, ValidateChecksInOrder) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Rows with two unsupported settings fix the order of the checks: layer type,
  // learn_initial_query, with_box_refine, then decoder method. The first row, for example, must
  // complain about "basic" and not about the initial query. Layer types are matched with case, and
  // a quote inside a quoted value comes out escaped.
  std::vector<Row> rows = {
      {R"({"backbone_config":{"layer_type":"basic"},"learn_initial_query":true})",
       "unsupported RT-DETR backbone layer_type \"basic\"; only bottleneck is supported"},
      {R"({"backbone_config":{"layer_type":"Bottleneck"}})",
       "unsupported RT-DETR backbone layer_type \"Bottleneck\"; only bottleneck is supported"},
      {R"({"learn_initial_query":true,"with_box_refine":false})", "learn_initial_query=true is not supported"},
      {R"({"with_box_refine":false,"decoder_method":"discrete"})", "with_box_refine=false is not supported"},
      {R"({"decoder_method":"dis\"crete"})",
       "unsupported RT-DETR decoder method \"dis\\\"crete\"; only default is supported"},
  };
  for (const auto& row : rows) {
    auto config = parse_ok<RTDetrV2Config>(row.text);
    // Each text must parse first, so the refusal is known to come from validate() and not from the
    // reader.
    auto checked = config.validate();
    ASSERT_FALSE(checked) << row.text;
    EXPECT_EQ(checked.error().to_string(), row.error) << row.text;
  }
}

TEST(RTDetrResNetConfig, OutChannelsTable) {
  struct Row {
    std::vector<std::string> out_features;
    std::variant<U64s, std::string> expected;  // channels or the whole error text
  };
  // "stem" yields the embedding size, and "stageN" yields entry N-1 of hidden_sizes: "stage2"
  // reads index 1, which is 512. The number may carry a plus sign, but not a minus or a space.
  // 18446744073709551615 is the largest 64-bit value, so it parses and fails only at the size
  // lookup, while the run of nines already overflows in parsing. One bad name fails the whole
  // list, as "stage2" with "stage5" shows.
  std::vector<Row> rows = {
      {{"stage2", "stage3", "stage4"}, U64s{512, 1024, 2048}},
      {{"stem", "stage1"}, U64s{64, 256}},
      {{"stage+2"}, U64s{512}},
      {{}, U64s{}},
      {{"stage"}, "failed to parse RT-DETR backbone out_feature \"stage\": cannot parse integer from empty string"},
      {{"stage-1"}, "failed to parse RT-DETR backbone out_feature \"stage-1\": invalid digit found in string"},
      {{"stage+"}, "failed to parse RT-DETR backbone out_feature \"stage+\": invalid digit found in string"},
      {{"stage 2"}, "failed to parse RT-DETR backbone out_feature \"stage 2\": invalid digit found in string"},
      {{"stage99999999999999999999"},
       "failed to parse RT-DETR backbone out_feature \"stage99999999999999999999\": number too large to fit in "
       "target type"},
      {{"stage18446744073709551615"}, "missing hidden size for stage 18446744073709551615"},
      {{"stage0"}, "stage indices must start at 1"},
      {{"stage2", "stage5"}, "missing hidden size for stage 5"},
      {{"Stage2"}, "unsupported RT-DETR backbone out_feature \"Stage2\""},
      {{"layer2"}, "unsupported RT-DETR backbone out_feature \"layer2\""},
      {{"stag"}, "unsupported RT-DETR backbone out_feature \"stag\""},
      {{"STEM"}, "unsupported RT-DETR backbone out_feature \"STEM\""},
  };
  for (const auto& row : rows) {
    // Only the feature list is replaced, so the expected channels rest on the default embedding
    // and hidden sizes.
    RTDetrResNetConfig config;
    config.out_features = row.out_features;
    auto channels = resnet_out_channels(config);
    if (const auto* want = std::get_if<U64s>(&row.expected)) {
      ASSERT_TRUE(channels) << channels.error().to_string();
      EXPECT_EQ(*channels, *want);
    } else {
      // The message guards front() because a row may hold an empty feature list.
      ASSERT_FALSE(channels) << (row.out_features.empty() ? "" : row.out_features.front());
      EXPECT_EQ(channels.error().to_string(), std::get<std::string>(row.expected));
    }
  }
}

TEST(RTDetrResNetConfig, Forms) {
  auto defaulted = parse_ok<RTDetrResNetConfig>("{}");
  EXPECT_EQ(defaulted.hidden_sizes, (U64s{256, 512, 1024, 2048}));
  EXPECT_EQ(defaulted.depths, (U64s{3, 4, 6, 3}));
  EXPECT_EQ(defaulted.layer_type, "bottleneck");
  EXPECT_EQ(defaulted.hidden_act, "relu");
  EXPECT_FALSE(defaulted.downsample_in_first_stage || defaulted.downsample_in_bottleneck);
  EXPECT_EQ(defaulted.out_features, (std::vector<std::string>{"stage2", "stage3", "stage4"}));
  EXPECT_EQ(*resnet_out_channels(defaulted), (U64s{512, 1024, 2048}));
  // An explicit empty list is kept and does not fall back to the three default stages.
  EXPECT_TRUE(parse_ok<RTDetrResNetConfig>(R"({"out_features":[]})").out_features.empty());
  // Elements go to members in order, so 3 is num_channels and 32 the embedding size.
  EXPECT_EQ(parse_ok<RTDetrResNetConfig>(R"([3,32])").embedding_size, 32u);
  expect_refused<RTDetrResNetConfig>({
      {R"({"hidden_act":"relu","hidden_act":"relu"})", "duplicate field `hidden_act`"},
      {R"({"num_channels":3.0})", "invalid type"},
      {R"({"out_features":"stage2"})", "expected a sequence"},
      {R"("resnet")", "expected struct RTDetrResNetConfig"},
  });
}

TEST(RTDetrImageProcessorConfig, DefaultsAndSize) {
  auto empty = parse_ok<RTDetrImageProcessorConfig>("{}");
  EXPECT_TRUE(empty.do_resize);
  EXPECT_TRUE(empty.do_rescale);
  EXPECT_FALSE(empty.do_normalize);
  EXPECT_EQ(empty.size, (ProcessorSize{640, 640}));
  // About 1/255, which maps 8-bit samples to the range 0 to 1. The comparison allows for float
  // rounding.
  EXPECT_FLOAT_EQ(empty.rescale_factor, 0.003921569f);
  EXPECT_EQ(empty.image_mean, (std::array<float, 3>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(empty.image_std, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
  // ProcessorSize holds height first. Giving the width alone changes the second value to 1024 and
  // leaves the height at its default 640.
  EXPECT_EQ(parse_ok<RTDetrImageProcessorConfig>(R"({"size":{"width":1024}})").size, (ProcessorSize{640, 1024}));
  auto positional = parse_ok<RTDetrImageProcessorConfig>("[false]");
  EXPECT_FALSE(positional.do_resize);
  // Undoing the one member that was given lets a single comparison prove that all the others kept
  // their defaults.
  positional.do_resize = true;
  EXPECT_EQ(positional, empty);
  // An array may be shorter than the record but not longer: the last row fills all seven members,
  // and the eighth element is refused as trailing.
  expect_refused<RTDetrImageProcessorConfig>({
      {R"({"size":224})", "expected struct ProcessorSize"},
      {R"({"do_resize":"true"})", "expected a boolean"},
      {R"({"do_resize":true,"do_resize":true})", "duplicate field `do_resize`"},
      {R"([true,true,true,[0,0,0],[1,1,1],1,{},0])", "trailing"},
  });
}

}  // namespace
}  // namespace velumi::ml::comic_text_bubble_detector
