// The page-layout network, part by part: its model packages, the convolution
// layers and their tensor names, the HGNetV2 backbone (module tree, sizes,
// refused configurations) and the mask branch (scale heads, level order,
// forward sizes). The numbers against PyTorch are in
// pp_doclayout_v3_reference_test.cpp.

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/pp_doclayout_v3/hgnet_v2.h"
#include "ml/pp_doclayout_v3/layers.h"
#include "ml/pp_doclayout_v3/mask_feature_head.h"
#include "ml/pp_doclayout_v3/model_files.h"
#include "ml/tests/support/edited_weights.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

using ml::testing::RecordingWeights;
using ml::testing::WeightRequest;

// Gives a success a fixed text, so a test that expects a certain refusal prints "(succeeded)" on
// mismatch instead of asking a result that holds a value for its error.
std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().to_string(); }

// The store shares the recording with the caller, which reads the requests back from its own
// pointer after a load.
WeightStore recording_store(const std::shared_ptr<RecordingWeights>& recording) {
  return WeightStore(recording, DType::f32, ComputeDevice::cpu());
}

// Keeps the order of the requests, duplicates included. Tests rely on that order when they look at
// front(), back() or a fixed index.
std::vector<std::string> names_of(const RecordingWeights& recording) {
  std::vector<std::string> names;
  for (const auto& r : recording.requests()) names.push_back(r.name);
  return names;
}

// The first request of that name wins. A name that was not requested gives nullopt, which a
// comparison with a Shape treats as unequal.
std::optional<Shape> shape_of(const RecordingWeights& recording, std::string_view name) {
  for (const auto& r : recording.requests())
    if (r.name == name) return r.shape;
  return std::nullopt;
}

TEST(PPDocLayoutV3Packages, ThreeFilesInOrder) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  // is_installed takes the data root, while cached_hf_files takes the cache directory two levels
  // below it, so both paths are needed here.
  const auto data_root = cache->cache_dir().parent_path().parent_path();
  const auto packages = model_packages();
  ASSERT_EQ(packages.size(), 3u);
  const std::array<std::string_view, 3> ids = {"model:pp-doclayout-v3:config", "model:pp-doclayout-v3:preprocessor-config",
                                               "model:pp-doclayout-v3:weights"};
  const std::array<std::string_view, 3> files = {"config.json", "preprocessor_config.json", "model.safetensors"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packages[i].id, ids[i]);
    // The orders are 100, 101 and 102, so both JSON files come before the weights.
    EXPECT_EQ(packages[i].order, 100 + i);
    EXPECT_EQ(packages[i].repository, "PaddlePaddle/PP-DocLayoutV3_safetensors");
    EXPECT_EQ(packages[i].file_name, files[i]);
    EXPECT_TRUE(packages[i].enabled && packages[i].model_package && !packages[i].prepare_at_startup);
  }
  // Two bytes, an empty JSON object, are enough for the installed check. The weights file is left
  // out on purpose, so the third package serves as the negative case below.
  ASSERT_TRUE(cache->add_file(kRepository, kConfigFile, {'{', '}'}));
  ASSERT_TRUE(cache->add_file(kRepository, kPreprocessorConfigFile, {'{', '}'}));
  EXPECT_TRUE(is_installed(packages[0], data_root));
  EXPECT_TRUE(is_installed(packages[1], data_root));
  EXPECT_FALSE(is_installed(packages[2], data_root));
  EXPECT_TRUE(install(packages[0], cached_hf_files(cache->cache_dir())));
  // install reads from the local cache here, so the absent weights file gives an error naming the
  // repository and the file.
  auto missing = install(packages[2], cached_hf_files(cache->cache_dir()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "HF model file `PaddlePaddle/PP-DocLayoutV3_safetensors/model.safetensors` is not in the local cache");
}

// Padding comes out as (k - 1) / 2 in integers: 2 gives 0, 3 gives 1, 5 gives 2 and 1 gives 0. The
// affine block needs both the flag and a real activation, so the "relu" row without the flag and
// the two rows without an activation have none.
TEST(PPDocLayoutV3Layers, ConvLayerPaddingGroupsAndAffineBlock) {
  struct Row {
    std::int64_t k, groups;
    // The text "none" and an absent value are two spellings of no activation, and the last two
    // rows expect the same layer from both.
    std::optional<std::string_view> activation;
    bool affine;
    std::int64_t padding;
    // Laid out as output channels, input channels per group, then kernel height and width.
    Shape weight;
    bool lab;
  };
  const Row rows[] = {
      {2, 1, "relu", false, 0, {8, 4, 2, 2}, false},
      {3, 1, "relu", true, 1, {8, 4, 3, 3}, true},
      {5, 1, "SiLU", true, 2, {8, 4, 5, 5}, true},
      {1, 1, "none", true, 0, {8, 4, 1, 1}, false},
      {1, 1, std::nullopt, true, 0, {8, 4, 1, 1}, false},
  };
  for (const Row& row : rows) {
    // A new recording per row, so that index 1 and the "x.lab." count below refer to this row's
    // layer alone.
    auto recording = std::make_shared<RecordingWeights>();
    // The numbers are 4 input channels, 8 output channels, the kernel, stride 1 and the groups;
    // the last one is the batch norm epsilon.
    auto layer = ConvLayer::load(recording_store(recording).at("x"), 4, 8, row.k, 1, row.groups, row.activation,
                                 row.affine, 1e-5);
    ASSERT_TRUE(layer) << error_of(layer);
    EXPECT_EQ(layer->convolution.settings.padding, row.padding) << row.k;
    EXPECT_EQ(*shape_of(*recording, "x.convolution.weight"), row.weight);
    EXPECT_EQ(layer->lab.has_value(), row.lab) << row.k;
    const auto names = names_of(*recording);
    // An affine block owns two tensors, a scale and a bias. Without one, not even a request may be
    // made, since a checkpoint lacking those names would then fail to load.
    EXPECT_EQ(std::ranges::count_if(names, [](const auto& n) { return n.starts_with("x.lab."); }), row.lab ? 2 : 0);
    // The running mean directly after the convolution weight shows that the convolution asks for
    // no bias of its own.
    EXPECT_EQ(names[1], "x.normalization.running_mean");
    if (row.lab) {
      EXPECT_EQ(*shape_of(*recording, "x.lab.scale"), (Shape{1}));
    }
  }
  // Depthwise: groups = in = out = 96, kernel 5.
  auto recording = std::make_shared<RecordingWeights>();
  // With 96 groups each filter sees 96 / 96 = 1 input channel, hence the 1 in the second
  // dimension.
  ASSERT_TRUE(ConvLayer::load(recording_store(recording).at("dw"), 96, 96, 5, 1, 96, "relu", false, 1e-5));
  EXPECT_EQ(*shape_of(*recording, "dw.convolution.weight"), (Shape{96, 1, 5, 5}));

  // An unknown activation fails after the convolution and the batch norm.
  recording->clear();
  // The five requests are the convolution weight and the four batch norm tensors. The affine block
  // is not reached, although its flag is set.
  auto refused = ConvLayer::load(recording_store(recording), 4, 8, 3, 1, 1, "relu6", true, 1e-5);
  EXPECT_EQ(error_of(refused), "unsupported activation: relu6");
  EXPECT_EQ(recording->requests().size(), 5u);
  // Here both the tensor and the activation are bad. The tensor error is the one reported, which
  // pins the order: weights first, activation name second.
  auto missing = std::make_shared<ml::testing::EditedWeights>("normalization.weight");
  EXPECT_EQ(error_of(ConvLayer::load(WeightStore(missing, DType::f32, ComputeDevice::cpu()), 4, 8, 3, 1, 1, "relu6",
                                     true, 1e-5)),
            missing_tensor_error("normalization.weight").to_string());
}

// Recomputes the layer by hand from plain tensor operations, in the order convolution, batch norm,
// relu, affine block, and compares it with forward.
TEST(PPDocLayoutV3Layers, ConvLayerForward) {
  at::NoGradGuard no_grad;
  // Synthetic values depend on name, shape and seed, so the same seed must go to the store and to
  // the lambda below for both to see equal weights.
  constexpr std::uint64_t kSeed = 4;
  auto layer = ConvLayer::load(WeightStore(std::make_shared<RecordingWeights>(kSeed), DType::f32, ComputeDevice::cpu()),
                               3, 6, 3, 2, 1, "relu", true, 1e-5);
  ASSERT_TRUE(layer);
  // The stored tensors, as the recording store synthesised them.
  auto stored = [&](std::string name, Shape shape) { return ml::testing::synthetic_tensor({name, shape}, kSeed); };
  // Reshapes a per-channel vector to 1 × 6 × 1 × 1 so that it broadcasts over batch, height and
  // width.
  auto channel = [&](const char* name) { return stored(fmt::format("normalization.{}", name), {6}).view({1, -1, 1, 1}); };
  at::Tensor x = at::randn({2, 3, 9, 7});
  at::Tensor y = at::conv2d(x, stored("convolution.weight", {6, 3, 3, 3}), {}, 2, 1);
  // Batch norm in inference form: the stored running statistics are used, not those of this batch.
  // Epsilon is added to the variance inside the square root.
  y = (y - channel("running_mean")) / at::sqrt(channel("running_var") + 1e-5) * channel("weight") + channel("bias");
  // The affine block has one scale and one bias for the whole map and comes after the activation.
  // Applied before relu it would give other values.
  y = at::relu(y) * stored("lab.scale", {1}) + stored("lab.bias", {1});
  at::Tensor out = layer->forward(x);
  // With kernel 3, stride 2 and padding 1 the height is (9 + 2 - 3) / 2 + 1 = 5 and the width (7 +
  // 2 - 3) / 2 + 1 = 4.
  ASSERT_EQ(out.sizes(), (at::IntArrayRef{2, 6, 5, 4}));
  EXPECT_TRUE(at::allclose(out, y, 1e-5, 1e-5));
}

// A channel with zero variance is divided by sqrt(1e-5), about 0.0032, so the centred input grows
// about 316 times but stays finite. Epsilon left out or added outside the root would show at once.
TEST(PPDocLayoutV3Layers, BatchNormWithZeroVariance) {
  // The members are running mean, running variance, weight, bias and epsilon. Weight 1 and bias 0
  // leave only the normalisation itself to check.
  BatchNorm bn{at::tensor({1.0f, -2.0f}), at::zeros({2}), at::ones({2}), at::zeros({2}), 1e-5};
  at::Tensor x = at::randn({1, 2, 3, 3});
  at::Tensor expected = (x - at::tensor({1.0f, -2.0f}).view({1, 2, 1, 1})) / std::sqrt(1e-5);
  EXPECT_TRUE(at::allclose(bn.forward(x), expected, 1e-5, 1e-4));
  // Folded into a 1 × 1 identity convolution, the same.
  auto folded = fold_batch_norm(Conv2d{at::eye(2).view({2, 2, 1, 1}), std::nullopt, {}}, bn);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(at::allclose(folded->forward(x), expected, 1e-5, 1e-4));
}

// Folding merges a batch norm into the convolution before it. The merged layer must keep the
// stride and padding, take in a bias the convolution already has, and stay in the element type of
// its weights.
TEST(PPDocLayoutV3Layers, FoldedBatchNormKeepsTypeAndBias) {
  // The added 0.5 keeps the variances between 0.5 and 1.5, so the scale factors stay moderate and
  // the tolerance below is meaningful.
  const BatchNorm bn{at::randn({4}), at::rand({4}) + 0.5, at::randn({4}), at::randn({4}), 1e-3};
  const Conv2d conv{at::randn({4, 3, 3, 3}), at::randn({4}), {.padding = 1, .stride = 2}};
  at::Tensor x = at::randn({2, 3, 8, 8});
  auto folded = fold_batch_norm(conv, bn);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->settings.stride, 2);
  // With s = weight / sqrt(var + eps), the merged bias has to be (conv bias - mean) * s + norm
  // bias. Dropping the random convolution bias would break this comparison.
  EXPECT_TRUE(at::allclose(folded->forward(x), bn.forward(conv.forward(x)), 1e-4, 1e-5));
  // This convolution has no bias, yet the folded one must have one, because the mean and the bias
  // of the batch norm have to go somewhere.
  const Conv2d half{conv.weight.to(at::kBFloat16), std::nullopt, conv.settings};
  auto folded_half = fold_batch_norm(half, BatchNorm{bn.running_mean.to(at::kBFloat16), bn.running_var.to(at::kBFloat16),
                                                     bn.weight.to(at::kBFloat16), bn.bias.to(at::kBFloat16), 1e-3});
  ASSERT_TRUE(folded_half);
  EXPECT_EQ(folded_half->weight.scalar_type(), at::kBFloat16);
  EXPECT_EQ(folded_half->bias->scalar_type(), at::kBFloat16);
}

// Three layers made of the same parts read different tensor names: "conv" and "norm",
// "convolution" and "normalization", or the bare indices 0 and 1. A wrong choice only shows when a
// real checkpoint is loaded, so the names are fixed here.
TEST(PPDocLayoutV3Layers, ConvNormAndInputProjectionNames) {
  auto recording = std::make_shared<RecordingWeights>();
  // The numbers are 16 input channels, 8 output channels, kernel 1, stride 2 and padding 0. Unlike
  // ConvLayer, the padding is passed in rather than derived from the kernel.
  auto general = ConvNormLayer::load(recording_store(recording).at("lateral_convs.0"), 16, 8, 1, 2, 0, "silu", 1e-5);
  ASSERT_TRUE(general);
  EXPECT_EQ(general->activation, LayerActivation::silu);
  EXPECT_EQ(general->conv.settings.stride, 2);
  EXPECT_EQ(names_of(*recording).front(), "lateral_convs.0.conv.weight");
  EXPECT_EQ(names_of(*recording).back(), "lateral_convs.0.norm.bias");
  auto plain = ConvNormLayer::load(recording_store(recording), 16, 8, 3, 1, 1, std::nullopt, 1e-5);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->activation, LayerActivation::identity);

  // Cleared so that front() is the first request of the next layer and not of the ones above.
  recording->clear();
  auto mask = ConvNormLayer::load_3x3_silu(recording_store(recording).at("m"), 16, 8, 1e-5);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->activation, LayerActivation::silu);
  EXPECT_EQ(mask->conv.settings.padding, 1);
  EXPECT_EQ(recording->requests().front(), (WeightRequest{"m.convolution.weight", Shape{8, 16, 3, 3}}));
  EXPECT_EQ(recording->requests().back().name, "m.normalization.bias");

  recording->clear();
  // Index 0 is the 1 × 1 convolution and index 1 its batch norm. Five requests in total mean one
  // weight and four norm tensors, with no convolution bias.
  auto projection = InputProjection::load(recording_store(recording).at("model.encoder_input_proj.1"), 1024, 256, 1e-5);
  ASSERT_TRUE(projection);
  EXPECT_EQ(recording->requests().front(), (WeightRequest{"model.encoder_input_proj.1.0.weight", Shape{256, 1024, 1, 1}}));
  EXPECT_EQ(recording->requests()[1].name, "model.encoder_input_proj.1.1.running_mean");
  EXPECT_EQ(recording->requests().size(), 5u);
}

// Zeros behind the recording: cheap at full size.
std::shared_ptr<RecordingWeights> recording_zeros() {
  return std::make_shared<RecordingWeights>(std::make_shared<ml::testing::EditedWeights>());
}

// Fixes the module tree by tensor name and shape. The expected rows pick the places where the tree
// changes form: the stem, the first and last layers of a stage, the downsamples, the light blocks
// and the aggregations.
TEST(HGNetV2Backbone, WeightNamesOfTheDefaultTree) {
  auto recording = recording_zeros();
  auto backbone = HGNetV2Backbone::load(recording_store(recording).at("model.backbone.model"), HGNetV2Config{}, 1e-5);
  ASSERT_TRUE(backbone) << error_of(backbone);
  const std::string p = "model.backbone.model.";
  // An aggregation takes the block input together with the output of its six layers: 48 + 6 × 48 =
  // 336 in stage 0, 512 + 6 × 192 = 1664 in the first block of stage 2, and 1024 + 6 × 192 = 2176
  // in the third, whose input already has the stage's output width. It first squeezes to half the
  // output channels, then expands. The 64 inputs of stem3 are two branches of 32.
  const std::pair<std::string, Shape> expected[] = {
      {"embedder.stem1.convolution.weight", {32, 3, 3, 3}},
      {"embedder.stem2a.convolution.weight", {16, 32, 2, 2}},
      {"embedder.stem2b.convolution.weight", {32, 16, 2, 2}},
      {"embedder.stem3.convolution.weight", {32, 64, 3, 3}},
      {"embedder.stem4.convolution.weight", {48, 32, 1, 1}},
      {"encoder.stages.0.blocks.0.layers.0.convolution.weight", {48, 48, 3, 3}},
      {"encoder.stages.0.blocks.0.layers.5.convolution.weight", {48, 48, 3, 3}},
      {"encoder.stages.0.blocks.0.aggregation.0.convolution.weight", {64, 336, 1, 1}},
      {"encoder.stages.0.blocks.0.aggregation.1.convolution.weight", {128, 64, 1, 1}},
      {"encoder.stages.1.downsample.convolution.weight", {128, 1, 3, 3}},
      {"encoder.stages.1.blocks.0.layers.0.convolution.weight", {96, 128, 3, 3}},
      {"encoder.stages.1.blocks.0.layers.1.convolution.weight", {96, 96, 3, 3}},
      {"encoder.stages.1.blocks.0.aggregation.0.convolution.weight", {256, 704, 1, 1}},
      {"encoder.stages.2.downsample.convolution.weight", {512, 1, 3, 3}},
      {"encoder.stages.2.blocks.0.layers.0.conv1.convolution.weight", {192, 512, 1, 1}},
      {"encoder.stages.2.blocks.0.layers.0.conv2.convolution.weight", {192, 1, 5, 5}},
      {"encoder.stages.2.blocks.0.layers.1.conv1.convolution.weight", {192, 192, 1, 1}},
      {"encoder.stages.2.blocks.0.aggregation.0.convolution.weight", {512, 1664, 1, 1}},
      {"encoder.stages.2.blocks.2.aggregation.0.convolution.weight", {512, 2176, 1, 1}},
      {"encoder.stages.2.blocks.2.aggregation.1.convolution.weight", {1024, 512, 1, 1}},
      {"encoder.stages.3.blocks.0.layers.5.conv2.convolution.weight", {384, 1, 5, 5}},
      {"encoder.stages.3.blocks.0.aggregation.0.convolution.weight", {1024, 3328, 1, 1}},
      {"encoder.stages.3.blocks.0.aggregation.1.normalization.running_var", {2048}},
  };
  for (const auto& [name, shape] : expected) {
    auto found = shape_of(*recording, p + name);
    // Asserted before the value is read, since a name that was not requested gives an empty
    // optional.
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*found, shape) << name;
  }
  // A light layer counts as two convolutions. Stage 2 is therefore 1 downsample + 3 blocks × (6 ×
  // 2 + 2) = 43, and stage 3 is 1 + 6 × 2 + 2 = 15.
  const auto names = names_of(*recording);
  // 80 layers of 5 tensors: stem 5, stage 0 8, stage 1 9, stage 2 43, stage 3 15.
  EXPECT_EQ(names.size(), 400u);
  EXPECT_EQ(names.front(), p + "embedder.stem1.convolution.weight");
  EXPECT_EQ(names.back(), p + "encoder.stages.3.blocks.0.aggregation.1.normalization.bias");
  for (const auto& name : names) {
    EXPECT_FALSE(name.starts_with(p + "encoder.stages.0.downsample")) << name;
    EXPECT_EQ(name.find(".lab."), std::string::npos) << name;
    // Stages 2 and 3 use light layers, so a layer tensor there must sit below conv1 or conv2.
    // Aggregation names have no ".layers." part and pass by the first condition.
    if (name.starts_with(p + "encoder.stages.2.blocks") || name.starts_with(p + "encoder.stages.3.blocks")) {
      EXPECT_TRUE(name.find(".layers.") == std::string::npos || name.find(".conv1.") != std::string::npos ||
                  name.find(".conv2.") != std::string::npos)
          << name;
    }
  }
  EXPECT_FALSE(backbone->stages[0].downsample);
  // The first block of stage 2 goes from 512 to 1024 channels, so its input cannot be added to its
  // output. The next two keep 1024 and carry the residual.
  EXPECT_FALSE(backbone->stages[2].blocks[0].residual);
  EXPECT_TRUE(backbone->stages[2].blocks[1].residual && backbone->stages[2].blocks[2].residual);
  // As many groups as channels makes the downsample depthwise, which is why its weight above has 1
  // in the second dimension.
  EXPECT_EQ(backbone->stages[1].downsample->convolution.settings.groups, 128);
}

// Turns on the affine flag for the whole backbone and checks where blocks appear. Downsamples and
// the pointwise conv1 of light layers have no activation and so get none, in line with the
// ConvLayer rule tested above.
TEST(HGNetV2Backbone, AffineBlocksOnlyWhereAnActivationIs) {
  HGNetV2Config config;
  config.use_learnable_affine_block = true;
  config.hidden_act = "silu";
  auto recording = recording_zeros();
  auto backbone = HGNetV2Backbone::load(recording_store(recording), config, 1e-5);
  ASSERT_TRUE(backbone);
  // Counts tensors, not blocks. Of the 80 layers, 3 are downsamples and 3 × 6 + 6 = 24 are light
  // conv1 layers, which leaves 53 with a scale and a bias each.
  std::size_t labs = 0;
  for (const auto& name : names_of(*recording)) {
    if (name.find(".lab.") == std::string::npos) continue;
    ++labs;
    EXPECT_EQ(name.find("downsample"), std::string::npos) << name;
    EXPECT_EQ(name.find(".conv1."), std::string::npos) << name;
  }
  // Every layer but the 3 downsamples and the 24 light conv1 layers: 53 blocks of 2.
  EXPECT_EQ(labs, 106u);
  // hidden_act reaches the stem, while the basic layers inside the blocks stay relu whatever it
  // says. A basic layer keeps its single convolution in the conv1 member, although its tensor name
  // has no conv1 part.
  EXPECT_EQ(backbone->embedder.stem1.activation, LayerActivation::silu);
  EXPECT_EQ(backbone->stages[0].blocks[0].layers[0].conv1.activation, LayerActivation::relu);
}

TEST(HGNetV2Backbone, RefusesListsTooShort) {
  struct Row {
    // Changes one list of an otherwise default configuration, so the message can only come from
    // that list.
    std::function<void(HGNetV2Config&)> edit;
    std::string message;
  };
  const Row rows[] = {
      {[](HGNetV2Config& c) { c.stem_channels = {3, 32}; }, "backbone_config.stem_channels has 2 entries, the stem needs 3"},
      {[](HGNetV2Config& c) { c.stem_strides = {2, 1, 1, 2}; }, "backbone_config.stem_strides has 4 entries, the stem needs 5"},
      {[](HGNetV2Config& c) { c.stage_kernel_size = {3, 3, 5}; },
       "backbone_config.stage_kernel_size has 3 entries, fewer than the 4 stages of stage_in_channels"},
      {[](HGNetV2Config& c) { c.stage_light_block = {}; },
       "backbone_config.stage_light_block has 0 entries, fewer than the 4 stages of stage_in_channels"},
      {[](HGNetV2Config& c) { c.stage_numb_of_layers.pop_back(); },
       "backbone_config.stage_numb_of_layers has 3 entries, fewer than the 4 stages of stage_in_channels"},
  };
  for (const Row& row : rows) {
    HGNetV2Config config;
    row.edit(config);
    auto recording = std::make_shared<RecordingWeights>();
    EXPECT_EQ(error_of(HGNetV2Backbone::load(recording_store(recording), config, 1e-5)), row.message);
    // The lists are checked before the first tensor is asked for, so a bad configuration is
    // reported as such and not as a missing weight.
    EXPECT_TRUE(recording->requests().empty());
  }
  // Longer lists are fine: the stage count is that of stage_in_channels.
  HGNetV2Config longer;
  // A fifth kernel size has no stage to belong to and is ignored.
  longer.stage_kernel_size.push_back(7);
  EXPECT_TRUE(HGNetV2Backbone::load(recording_store(recording_zeros()), longer, 1e-5));
}

TEST(HGNetV2Backbone, StageSizesAndChannelCheck) {
  at::NoGradGuard no_grad;
  // All weights are zero, because this test looks at sizes and errors and not at values.
  auto zeros = std::make_shared<ml::testing::EditedWeights>();
  const WeightStore store(zeros, DType::f32, ComputeDevice::cpu());
  // The default network on a 33 × 33 page: the channels of every stage, each
  // stride-2 layer rounding up.
  auto backbone = HGNetV2Backbone::load(store, HGNetV2Config{}, 1e-5);
  ASSERT_TRUE(backbone);
  // The side goes 33, 17, 9 in the stem, then 5, 3 and 2 in stages 1 to 3. Stage 0 has no
  // downsample and keeps the 9. Rounding down would give 8 for the first map.
  auto odd = backbone->forward(at::zeros({1, 3, 33, 33}));
  ASSERT_TRUE(odd) << error_of(odd);
  ASSERT_EQ(odd->size(), 4u);
  const std::int64_t channels[] = {128, 512, 1024, 2048}, odd_sides[] = {9, 5, 3, 2};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ((*odd)[i].sizes(), (at::IntArrayRef{1, channels[i], odd_sides[i], odd_sides[i]}));
  EXPECT_EQ(error_of(backbone->forward(at::zeros({1, 4, 64, 64}))),
            "input channel mismatch for HGNetV2 embeddings: expected 3, got 4");

  // Sizes depend on strides and kernels only: a narrow network with the
  // default ones on a 640 × 640 page gives 160, 80, 40 and 20.
  HGNetV2Config narrow;
  // Only channels and layer counts shrink. Strides and kernels keep their defaults, which is what
  // lets this cheap network stand for the sizes of the full one.
  narrow.stem_channels = {3, 4, 4};
  narrow.stage_in_channels = {4, 8, 8, 8};
  narrow.stage_mid_channels = {4, 4, 4, 4};
  narrow.stage_out_channels = {8, 8, 8, 8};
  narrow.stage_numb_of_layers = {1, 1, 1, 1};
  // The same store serves a network of other shapes, since it answers with zeros of whatever shape
  // is requested.
  auto small = HGNetV2Backbone::load(store, narrow, 1e-5);
  ASSERT_TRUE(small);
  auto maps = small->forward(at::zeros({1, 3, 640, 640}));
  ASSERT_TRUE(maps);
  const std::int64_t sides[] = {160, 80, 40, 20};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*maps)[i].sizes(), (at::IntArrayRef{1, 8, sides[i], sides[i]}));
}

// The pool pads one row below and one column to the right with zeros and then takes 2 × 2 windows
// at stride 1, which keeps the size. For a negative map the zero wins in each window that touches
// the padding.
TEST(HGNetV2Backbone, StemPoolLosesNegativesToTheZeroPadding) {
  // Values lie between -2 and -1, so a zero in the result can only come from the padding.
  at::Tensor x = -1 - at::rand({1, 2, 3, 4});
  at::Tensor pooled = stem_max_pool(x);
  ASSERT_EQ(pooled.sizes(), x.sizes());
  EXPECT_TRUE(at::equal(pooled.select(2, 2), at::zeros({1, 2, 4})));
  EXPECT_TRUE(at::equal(pooled.select(3, 3), at::zeros({1, 2, 3})));
  // Away from the border no padding takes part: position (1, 1) is the largest of rows 1 to 2 and
  // columns 1 to 2 of the input, and so still negative.
  EXPECT_EQ(pooled[0][1][1][1].item<float>(), x[0][1].narrow(0, 1, 2).narrow(1, 1, 2).max().item<float>());
  // The engine's own pooling, on any map.
  at::Tensor y = at::randn({2, 3, 7, 5});
  EXPECT_TRUE(at::equal(stem_max_pool(y), at::max_pool2d(pad_bottom_right(y), {2, 2}, {1, 1})));
}

// Changes the strides alone; the channel counts stay at their defaults.
PPDocLayoutV3Config mask_config(std::vector<std::uint64_t> strides) {
  PPDocLayoutV3Config config;
  config.feat_strides = std::move(strides);
  return config;
}

// Per scale head: the conv entries' layer indices; an upsample is 'U'.
std::vector<std::string> head_layouts(const MaskFeatureHead& head) {
  std::vector<std::string> layouts;
  for (const auto& scale : head.scale_heads) {
    std::string layout;
    // Convolutions and upsamples share one list, so a letter's position is the index in the tensor
    // name: "CUCU" has its weights at layers.0 and layers.2.
    for (const auto& entry : scale.entries) layout += std::holds_alternative<ConvNormLayer>(entry) ? 'C' : 'U';
    layouts.push_back(layout);
  }
  return layouts;
}

// Cuts a full name down to its middle, so that
// "model.encoder.mask_feature_head.scale_heads.2.layers.0.convolution.weight" gives "layers.0" for
// head 2. The store must be placed at "model.encoder", otherwise the prefix does not match and the
// list is empty.
std::vector<std::string> conv_names(const RecordingWeights& recording, std::size_t head) {
  std::vector<std::string> names;
  const std::string prefix = fmt::format("model.encoder.mask_feature_head.scale_heads.{}.", head);
  for (const auto& name : names_of(recording))
    if (name.starts_with(prefix) && name.ends_with(".convolution.weight"))
      names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - std::string(".convolution.weight").size()));
  return names;
}

TEST(MaskBranch, DefaultHeadsAndWeightNames) {
  auto recording = std::make_shared<RecordingWeights>();
  auto branch = MaskBranch::load(recording_store(recording).at("model.encoder"), PPDocLayoutV3Config{});
  ASSERT_TRUE(branch) << error_of(branch);
  EXPECT_EQ(branch->mask_feature_head.level_order, (std::vector<std::size_t>{0, 1, 2}));
  // The finest level needs one convolution and no upsample. Each doubling of the stride adds an
  // upsample: 16 / 8 gives one and 32 / 8 gives two, each with a convolution before it.
  EXPECT_EQ(head_layouts(branch->mask_feature_head), (std::vector<std::string>{"C", "CU", "CUCU"}));
  EXPECT_EQ(conv_names(*recording, 0), (std::vector<std::string>{"layers.0"}));
  EXPECT_EQ(conv_names(*recording, 1), (std::vector<std::string>{"layers.0"}));
  EXPECT_EQ(conv_names(*recording, 2), (std::vector<std::string>{"layers.0", "layers.2"}));
  const std::pair<std::string, Shape> expected[] = {
      {"mask_feature_head.scale_heads.2.layers.0.convolution.weight", {64, 256, 3, 3}},
      {"mask_feature_head.scale_heads.2.layers.2.convolution.weight", {64, 64, 3, 3}},
      {"mask_feature_head.output_conv.convolution.weight", {64, 64, 3, 3}},
      {"encoder_mask_lateral.convolution.weight", {64, 128, 3, 3}},
      {"encoder_mask_output.base_conv.normalization.running_var", {64}},
      {"encoder_mask_output.conv.weight", {32, 64, 1, 1}},
      {"encoder_mask_output.conv.bias", {32}},
  };
  // Compares the optional itself, so a name that was not requested fails with its name printed
  // instead of being dereferenced.
  for (const auto& [name, shape] : expected) EXPECT_EQ(shape_of(*recording, "model.encoder." + name), shape) << name;
  EXPECT_EQ(names_of(*recording).back(), "model.encoder.encoder_mask_output.conv.bias");
}

// Heads are built from the finest stride to the coarsest, whatever order the list has, and
// level_order says which list entry each head reads. For {32, 8, 16} the order is {1, 2, 0}. Equal
// strides keep their list order, and the second 8 also gets a head without an upsample.
TEST(MaskBranch, StridesFixOrderAndDepth) {
  struct Row {
    std::vector<std::uint64_t> strides;
    std::vector<std::size_t> order;
    std::vector<std::string> layouts;
    // Upsamples take the odd indices, so three steps read layers 0, 2 and 4.
    std::vector<std::string> last_head_convs;
  };
  const Row rows[] = {
      {{32, 8, 16}, {1, 2, 0}, {"C", "CU", "CUCU"}, {"layers.0", "layers.2"}},
      {{8, 8, 16}, {0, 1, 2}, {"C", "C", "CU"}, {"layers.0"}},
      {{8, 12}, {0, 1}, {"C", "CU"}, {"layers.0"}},
      {{8, 64}, {0, 1}, {"C", "CUCUCU"}, {"layers.0", "layers.2", "layers.4"}},
      {{16}, {0}, {"C"}, {"layers.0"}},
  };
  for (const Row& row : rows) {
    auto recording = std::make_shared<RecordingWeights>();
    auto branch = MaskBranch::load(recording_store(recording).at("model.encoder"), mask_config(row.strides));
    ASSERT_TRUE(branch) << error_of(branch);
    EXPECT_EQ(branch->mask_feature_head.level_order, row.order) << row.strides.size();
    EXPECT_EQ(head_layouts(branch->mask_feature_head), row.layouts);
    EXPECT_EQ(conv_names(*recording, row.strides.size() - 1), row.last_head_convs);
  }
  // The depth is the base-2 logarithm of the stride ratio, rounded up and at least 1: 12 / 8 = 1.5
  // gives 1, 64 / 8 = 8 gives 3. Equal strides also give 1, which stands for the lone convolution.
  EXPECT_EQ(scale_head_depth(12, 8), 1u);
  EXPECT_EQ(scale_head_depth(64, 8), 3u);
  EXPECT_EQ(scale_head_depth(8, 8), 1u);
}

TEST(MaskBranch, RefusesConfigurationsItCannotServe) {
  // Applies one edit to a default configuration and returns the text of the load error, or
  // "(succeeded)" if the edit was accepted.
  auto edited = [](auto edit) {
    PPDocLayoutV3Config config;
    edit(config);
    auto recording = std::make_shared<RecordingWeights>();
    return error_of(MaskBranch::load(recording_store(recording), config));
  };
  EXPECT_EQ(edited([](auto& c) { c.mask_feature_channels = {64}; }),
            "mask_feature_channels has 1 entries, the mask branch needs 2");
  EXPECT_EQ(edited([](auto& c) { c.feat_strides = {}; }), "feat_strides is empty, the mask branch needs at least one level");
  // A zero stride would make the ratio between levels meaningless. The message gives the
  // zero-based position in the list.
  EXPECT_EQ(edited([](auto& c) { c.feat_strides = {8, 0}; }), "feat_strides entry 1 is 0, strides must be at least 1");
}

TEST(MaskBranch, ForwardSizes) {
  at::NoGradGuard no_grad;
  auto branch = MaskBranch::load(WeightStore(std::make_shared<RecordingWeights>(2), DType::f32, ComputeDevice::cpu()),
                                 PPDocLayoutV3Config{});
  ASSERT_TRUE(branch);
  // A 64 × 96 page: fused maps at strides 8, 16, 32 and the stride-4 map.
  const std::vector<at::Tensor> fused = {at::randn({2, 256, 8, 12}), at::randn({2, 256, 4, 6}), at::randn({2, 256, 2, 3})};
  // The second argument is the backbone's stride-4 map with 128 channels. The fused result at 8 ×
  // 12 is brought up to its 16 × 24 before the two are combined, and 32 prototype channels come
  // out.
  auto features = branch->forward(fused, at::randn({2, 128, 16, 24}));
  ASSERT_TRUE(features) << error_of(features);
  EXPECT_EQ(features->sizes(), (at::IntArrayRef{2, 32, 16, 24}));
  // More strides than fused maps: refused, naming the list.
  EXPECT_EQ(error_of(branch->forward({fused[0], fused[1]}, at::randn({2, 128, 16, 24}))),
            "feat_strides has 3 entries but the encoder gave 2 fused maps");
  // A stride-4 map of another size: the engine's shape error.
  EXPECT_NE(error_of(branch->forward(fused, at::randn({2, 128, 15, 24}))), "(succeeded)");

  // Strides 8 and 12: the coarser head's output is resized to the finer map.
  auto uneven = MaskBranch::load(WeightStore(std::make_shared<RecordingWeights>(2), DType::f32, ComputeDevice::cpu()),
                                 mask_config({8, 12}));
  ASSERT_TRUE(uneven);
  // On a 96 × 96 page strides 8 and 12 give sides of 12 and 8. The ratio 1.5 is not a power of
  // two, so upsampling steps alone cannot land on 12 and a final resize has to.
  auto resized = uneven->mask_feature_head.forward({at::randn({1, 256, 12, 12}), at::randn({1, 256, 8, 8})});
  ASSERT_TRUE(resized) << error_of(resized);
  EXPECT_EQ(resized->sizes(), (at::IntArrayRef{1, 64, 12, 12}));
}

}  // namespace
}  // namespace velumi::ml::pp_doclayout_v3
