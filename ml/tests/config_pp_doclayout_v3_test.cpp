/*
 * Pins the JSON reading of the layout model's config, its backbone config and its preprocessor
 * config. Members that are left out keep their defaults, so many cases parse a small fragment and
 * compare the whole record with a default-constructed one. The records can be written as an object
 * or as an array in member order, and the same rules are checked for both forms: what is skipped,
 * what counts as a duplicate and how errors name the path to the bad value.
 */
#include "ml/pp_doclayout_v3/config.h"

#include <gtest/gtest.h>

#include "ml/pp_doclayout_v3/preprocessor_config.h"
#include "ml/tests/config_expect.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

using testing::expect_refused;
using testing::parse_ok;

TEST(PPDocLayoutV3Config, EmptyObjectAndEmptyArrayAreTheDefaultRecord) {
  auto config = parse_ok<PPDocLayoutV3Config>("{}");
  EXPECT_EQ(config.d_model, 256u);
  EXPECT_EQ(config.encoder_layers, 1u);
  EXPECT_EQ(config.decoder_layers, 6u);
  EXPECT_EQ(config.num_queries, 300u);
  EXPECT_TRUE(config.mask_enhanced);
  EXPECT_FALSE(config.learn_initial_query);
  EXPECT_FALSE(config.anchor_image_size);
  EXPECT_TRUE(config.id2label.empty());
  // The nested record is filled with its own defaults when backbone_config is absent.
  EXPECT_EQ(config.backbone_config, HGNetV2Config{});
  EXPECT_EQ(config.activation_function, "silu");
  EXPECT_EQ(config.decoder_activation_function, "relu");
  EXPECT_EQ(config.encoder_activation_function, "gelu");
  EXPECT_EQ(config.feat_strides, (std::vector<std::uint64_t>{8, 16, 32}));
  EXPECT_EQ(config.mask_feature_channels, (std::vector<std::uint64_t>{64, 64}));
  EXPECT_EQ(config.batch_norm_eps, 1e-05);
  EXPECT_EQ(config.gp_dropout_value, 0.1);
  // Comparing whole records also covers the members that have no line of their own above.
  EXPECT_EQ(config, PPDocLayoutV3Config{});
  EXPECT_EQ(parse_ok<PPDocLayoutV3Config>("[]"), config);
}

TEST(PPDocLayoutV3Config, AcceptedMembers) {
  // feature_strides is a second name for feat_strides and fills the same member.
  auto alias = parse_ok<PPDocLayoutV3Config>(R"({"feature_strides":[4,8,16]})");
  EXPECT_EQ(alias.feat_strides, (std::vector<std::uint64_t>{4, 8, 16}));

  // num_labels and model_type are unknown keys, so their values are skipped whatever their type,
  // and repeating one is no duplicate error. The integer 0 is accepted for dropout, and a null
  // anchor_image_size equals an absent one.
  auto skipped = parse_ok<PPDocLayoutV3Config>(
      R"({"num_labels":5,"model_type":"x","num_labels":{"a":[1,null]},"dropout":0,"anchor_image_size":null})");
  EXPECT_EQ(skipped, PPDocLayoutV3Config{});

  // Repeated keys inside a map are allowed, unlike repeated members of the record: the last value
  // wins, so "10" ends as "c".
  auto map = parse_ok<PPDocLayoutV3Config>(R"({"id2label":{"10":"a","2":"b","10":"c"},"learn_initial_query":true})");
  EXPECT_EQ(map.id2label, (StringMap{{"10", "c"}, {"2", "b"}}));
  EXPECT_TRUE(map.learn_initial_query);

  // A partly given backbone keeps its defaults for the rest, as stem_channels shows.
  auto anchors = parse_ok<PPDocLayoutV3Config>(R"({"anchor_image_size":[640,640],"backbone_config":{"hidden_act":"gelu"}})");
  EXPECT_EQ(anchors.anchor_image_size, (std::vector<std::uint64_t>{640, 640}));
  EXPECT_EQ(anchors.backbone_config.hidden_act, "gelu");
  EXPECT_EQ(anchors.backbone_config.stem_channels, (std::vector<std::uint64_t>{3, 32, 48}));

  // Ten elements set members 0..9; the rest keep their defaults.
  auto positional = parse_ok<PPDocLayoutV3Config>(R"([0.5,"relu",null,0.25,{},1e-3,2,128,"gelu",4])");
  EXPECT_EQ(positional.activation_dropout, 0.5);
  EXPECT_EQ(positional.activation_function, "relu");
  EXPECT_EQ(positional.d_model, 128u);
  // This is index 9, the last element given. decoder_ffn_dim at index 10 is the first member left
  // at its default.
  EXPECT_EQ(positional.decoder_attention_heads, 4u);
  EXPECT_EQ(positional.decoder_ffn_dim, 1024u);
  EXPECT_EQ(positional.x4_feat_dim, 128u);
}

TEST(PPDocLayoutV3Config, RefusedMembers) {
  // Exactly one value for each of the 41 members, with the bracket left open. Closed as it stands
  // it parses; with ",0]" appended, the 42nd element has no member to go to.
  const std::string forty_one =
      R"([0,"silu",null,0,{},1e-5,1,256,"relu",8,1024,[256],6,4,false,0,[2],"gelu",8,1024,256,[512],1,[8],64,0.1,1,)"
      R"({},0.01,0.5,1e-5,false,true,[64],false,100,3,32,300,10000,128)";
  EXPECT_EQ(parse_ok<PPDocLayoutV3Config>(forty_one + "]").x4_feat_dim, 128u);
  const std::string forty_two = forty_one + ",0]";
  // Both spellings of the strides share one slot, so using the two together, or the alias twice,
  // is a duplicate and is reported under the name feat_strides. A null counts as given, so a
  // second anchor_image_size after it is refused too. Errors inside the backbone carry the outer
  // member's name as a prefix.
  expect_refused<PPDocLayoutV3Config>({
      {R"({"feat_strides":[8],"feature_strides":[8]})", "duplicate field `feat_strides`"},
      {R"({"feature_strides":[8],"feature_strides":[8]})", "duplicate field `feat_strides`"},
      {R"({"d_model":256,"d_model":256})", "duplicate field `d_model`"},
      {R"({"anchor_image_size":null,"anchor_image_size":[1,2]})", "duplicate field `anchor_image_size`"},
      {R"({"d_model":256.0})", "d_model: invalid type: floating point `256.0`, expected u64"},
      {R"({"d_model":-1})", "d_model: invalid value: integer `-1`, expected u64"},
      {R"({"mask_enhanced":null})", "mask_enhanced: invalid type: null, expected a boolean"},
      {R"({"backbone_config":{"num_channels":3.0}})", "backbone_config.num_channels: invalid type"},
      {R"("config")", "invalid type: string \"config\", expected struct PPDocLayoutV3Config"},
      {forty_two, "trailing"},
  });
}

// The visitor maps a key to the member's index, which is also its place in the array form: 0 to 40
// for the 41 members. The match is exact in case and spaces, and an unknown key such as num_labels
// gives no index.
TEST(PPDocLayoutV3Config, FieldVisitor) {
  EXPECT_EQ(visit_pp_doclayout_v3_config_field("activation_dropout"), 0u);
  EXPECT_EQ(visit_pp_doclayout_v3_config_field("feat_strides"), 23u);
  EXPECT_EQ(visit_pp_doclayout_v3_config_field("feature_strides"), 23u);
  EXPECT_EQ(visit_pp_doclayout_v3_config_field("x4_feat_dim"), 40u);
  EXPECT_FALSE(visit_pp_doclayout_v3_config_field("D_model"));
  EXPECT_FALSE(visit_pp_doclayout_v3_config_field(" d_model"));
  EXPECT_FALSE(visit_pp_doclayout_v3_config_field("num_labels"));
}

TEST(HGNetV2Config, Forms) {
  // The two given values equal the defaults and the remaining members are filled in, so the result
  // is the default record.
  auto positional = parse_ok<HGNetV2Config>(R"([3,"relu"])");
  EXPECT_EQ(positional, HGNetV2Config{});
  auto skipped = parse_ok<HGNetV2Config>(R"({"depths":[1],"hidden_sizes":[2],"model_type":"hgnet_v2","num_channels":3})");
  EXPECT_EQ(skipped, HGNetV2Config{});
  EXPECT_FALSE(skipped.use_learnable_affine_block);
  // An empty layer list next to four downsample flags still parses: the lengths of the lists are
  // not compared at this stage.
  auto flags = parse_ok<HGNetV2Config>(R"({"stage_downsample":[false,true,true,true],"stage_numb_of_layers":[]})");
  EXPECT_TRUE(flags.stage_numb_of_layers.empty());
  // Errors in a list name the element's index, as in stage_downsample[0]. In the last row the
  // final 1 comes after the last member.
  expect_refused<HGNetV2Config>({
      {R"({"num_channels":3.0})", "invalid type: floating point `3.0`"},
      {R"({"num_channels":-1})", "invalid value: integer `-1`"},
      {R"({"stage_downsample":[0,1,1,1]})", "stage_downsample[0]: invalid type: integer `0`, expected a boolean"},
      {R"({"hidden_act":"relu","hidden_act":"relu"})", "duplicate field `hidden_act`"},
      {R"({"hidden_act":null})", "invalid type: null, expected a string"},
      {R"(3)", "expected struct HGNetV2Config"},
      {R"([3,"relu",[],[],[],[],[],[],[],[],[],[],[],false,1])", "trailing"},
  });
}

TEST(PPDocLayoutV3PreprocessorConfig, DefaultsAndSize) {
  auto empty = parse_ok<PPDocLayoutV3PreprocessorConfig>("{}");
  EXPECT_TRUE(empty.do_resize);
  EXPECT_TRUE(empty.do_rescale);
  EXPECT_TRUE(empty.do_normalize);
  EXPECT_EQ(empty.size, (ProcessorSize{800, 800}));
  // The expected value is computed in float as well, which makes the exact comparison hold.
  EXPECT_EQ(empty.rescale_factor, 1.0f / 255.0f);
  EXPECT_EQ(empty.image_mean, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(empty.image_std, (std::array<float, 3>{1, 1, 1}));
  // ProcessorSize lists height first. Giving only the width keeps the height at 800, and in array
  // form [1024] sets the height and leaves the width at 800.
  EXPECT_EQ(parse_ok<PPDocLayoutV3PreprocessorConfig>(R"({"size":{"width":1024}})").size, (ProcessorSize{800, 1024}));
  EXPECT_EQ(parse_ok<PPDocLayoutV3PreprocessorConfig>(R"({"size":[1024,768]})").size, (ProcessorSize{1024, 768}));
  EXPECT_EQ(parse_ok<PPDocLayoutV3PreprocessorConfig>(R"({"size":[1024]})").size, (ProcessorSize{1024, 800}));
  EXPECT_EQ(parse_ok<PPDocLayoutV3PreprocessorConfig>(R"({"image_mean":[0,0,0],"model_type":"x"})"), empty);
  // A bare number is no shorthand for a square size. The mean needs exactly three values; unlike
  // size, it is not completed from defaults when shorter.
  expect_refused<PPDocLayoutV3PreprocessorConfig>({
      {R"({"size":224})", "size: invalid type: integer `224`, expected struct ProcessorSize"},
      {R"({"image_mean":[0.5,0.5]})", "invalid length 2, expected an array of length 3"},
      {R"({"image_mean":[0.5,0.5,0.5,0.5]})", "image_mean"},
      {R"({"do_resize":true,"do_resize":true})", "duplicate field `do_resize`"},
      {R"({"size":{"height":-1}})", "size.height: invalid value"},
      {R"(true)", "expected struct PPDocLayoutV3PreprocessorConfig"},
  });
}

}  // namespace
}  // namespace velumi::ml::pp_doclayout_v3
