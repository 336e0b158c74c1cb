// The comic text and bubble detector's network: which tensors the loader
// reads for a configuration (on a recording store, never a file), and the
// forward's own checks and fixed computations (position embedding, anchors,
// the level check of the deformable attention, an empty decoder).

#include <cmath>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/comic_text_bubble_detector/decoder.h"
#include "ml/comic_text_bubble_detector/hybrid_encoder.h"
#include "ml/comic_text_bubble_detector/network.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/common/detr/query_selection.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/recording_weights.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

using ml::testing::RecordingWeights;

// Checks loading and the forward pass without a real weight file, by handing the network a weight
// store that notes each tensor asked for. Loading tests build a tree from an edited configuration,
// then ask which tensor names were requested, in what shape and in what order. Refusal tests
// compare the full error text and check that reading had not gone past a given point. Forward
// tests call single pieces with inputs small enough to work out by hand, or run a tiny network
// whose configuration loads but cannot serve its input.
std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().to_string(); }

// Runs one load as it is constructed and keeps the recording beside the result, so a failed load
// can still be asked what it had read. The result starts as a failure because the constructor body
// assigns it only after the recording exists.
struct Loaded {
  std::shared_ptr<RecordingWeights> recording = std::make_shared<RecordingWeights>(ml::testing::zero_views());
  Result<RTDetrV2> net = fail("not loaded");

  explicit Loaded(const RTDetrV2Config& config) {
    net = load_rtdetr_model(WeightStore(recording, DType::f32, ComputeDevice::cpu()), config);
  }
  // Returns the shape of the first request with exactly this name. Nothing comes back when the
  // loader did not ask for it, so a plain truth test doubles as a check that the tensor was read.
  std::optional<Shape> shape(std::string_view name) const {
    for (const auto& r : recording->requests())
      if (r.name == name) return r.shape;
    return std::nullopt;
  }
  // Gives the index of the first request whose name starts with the prefix, so comparing two
  // results compares load order. A prefix that was not requested gives -1, which sorts before
  // every real index.
  std::ptrdiff_t position(std::string_view prefix) const {
    const auto requests = recording->requests();
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (requests[i].name.starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

// Ends in a dot, so the tests append the stage number directly: "{}0.layers" names the first
// stage.
constexpr std::string_view kStages = "model.backbone.model.encoder.stages.";

TEST(ComicTextBubbleLoading, DefaultConfigurationBuildsTheDocumentedTree) {
  const Loaded loaded(RTDetrV2Config{});
  ASSERT_TRUE(loaded.net) << loaded.net.error().to_string();
  // Stage 1's first layer widens 64 → 256 at stride 1: an unpooled shortcut;
  // the first layers of later stages halve the map: a pooled one.
  EXPECT_EQ(loaded.shape(fmt::format("{}0.layers.0.shortcut.convolution.weight", kStages)), (Shape{256, 64, 1, 1}));
  EXPECT_EQ(loaded.position(fmt::format("{}0.layers.0.shortcut.1", kStages)), -1);
  // Later layers of a stage take in as many channels as they give out, so they need no shortcut
  // weights.
  EXPECT_EQ(loaded.position(fmt::format("{}0.layers.1.shortcut", kStages)), -1);
  for (int stage = 1; stage < 4; ++stage)
    EXPECT_TRUE(loaded.shape(fmt::format("{}{}.layers.0.shortcut.1.convolution.weight", kStages, stage))) << stage;
  // The last stage narrows to 512 channels inside the bottleneck and widens back by four: 512 × 4
  // = 2048.
  EXPECT_EQ(loaded.shape(fmt::format("{}3.layers.2.layer.2.convolution.weight", kStages)), (Shape{2048, 512, 1, 1}));
  // The stride-2 reduction sits in the 3 × 3 layer by default.
  EXPECT_EQ(loaded.net->backbone.stages[1][0].layer[1].convolution.settings.stride, 2);
  EXPECT_EQ(loaded.net->backbone.stages[1][0].layer[0].convolution.settings.stride, 1);
  // Stages are read before the stem, the decoder last.
  EXPECT_EQ(loaded.position(kStages), 0);
  EXPECT_LT(loaded.position(fmt::format("{}3.layers.2", kStages)), loaded.position("model.backbone.model.embedder"));
  // The closing dot matters: without it the prefix would also match the decoder_input_proj
  // tensors.
  EXPECT_LT(loaded.position("model.enc_bbox_head"), loaded.position("model.decoder."));
  EXPECT_EQ(loaded.shape("model.encoder_input_proj.2.0.weight"), (Shape{256, 2048, 1, 1}));
  // The decoder projections take the encoder's 256 channels, not the 2048 of the backbone's last
  // stage.
  EXPECT_EQ(loaded.shape("model.decoder_input_proj.2.0.weight"), (Shape{256, 256, 1, 1}));
  EXPECT_EQ(loaded.position("model.decoder_input_proj.3"), -1);
  EXPECT_TRUE(loaded.shape("model.encoder.encoder.0.layers.0.fc1.weight"));
  EXPECT_EQ(loaded.position("model.encoder.encoder.1"), -1);
  // The width grows with the number of feature levels: 64 offsets for each of 3 levels make 192.
  // The four-level case below gets 256.
  EXPECT_EQ(loaded.shape("model.decoder.layers.5.encoder_attn.sampling_offsets.weight"), (Shape{192, 256}));
  EXPECT_EQ(loaded.shape("model.decoder.class_embed.5.weight"), (Shape{3, 256}));
  // The head takes the four numbers of a box and first widens them to twice the hidden size, 2 ×
  // 256 = 512.
  EXPECT_EQ(loaded.shape("model.decoder.query_pos_head.layers.0.weight"), (Shape{512, 4}));
  EXPECT_EQ(loaded.position("model.encoder.fpn_blocks.0.conv3"), -1);  // hidden_expansion 1
  EXPECT_EQ(loaded.net->decoder.layers.size(), 6u);
}

// Each case edits a fresh default configuration and checks only the tensors or settings that the
// edit should move. The default tree checked above is the baseline for reading these cases.
TEST(ComicTextBubbleLoading, ConfigurationChangesTheTree) {
  struct Case {
    std::string name;
    std::function<void(RTDetrV2Config&)> edit;
    std::function<void(const Loaded&)> check;
  };
  const Case cases[] = {
      {"a stage of depth 0 keeps its first layer",
       [](RTDetrV2Config& c) { c.backbone_config.depths = {0, 4, 6, 3}; },
       [](const Loaded& l) {
         EXPECT_TRUE(l.shape(fmt::format("{}0.layers.0.layer.0.convolution.weight", kStages)));
         // A depth of 0 therefore builds the same single layer as a depth of 1.
         EXPECT_EQ(l.position(fmt::format("{}0.layers.1", kStages)), -1);
       }},
      {"a fourth level chains a 3 × 3 projection",
       [](RTDetrV2Config& c) {
         // Both counts go up together: one shows in the extra projection, the other in the wider
         // sampling offsets of each decoder layer.
         c.num_feature_levels = 4;
         c.decoder_n_levels = 4;
       },
       [](const Loaded& l) {
         EXPECT_EQ(l.shape("model.decoder_input_proj.3.0.weight"), (Shape{256, 256, 3, 3}));
         EXPECT_EQ(l.shape("model.decoder.layers.0.encoder_attn.sampling_offsets.weight"), (Shape{256, 256}));
         // The added level has half the height and width of the map it is made from.
         EXPECT_EQ(l.net->decoder_input_proj[3].conv.settings.stride, 2);
       }},
      {"backbone outputs decide the encoder input projections",
       [](RTDetrV2Config& c) { c.backbone_config.out_features = {"stem", "stage4"}; },
       [](const Loaded& l) {
         // The stem gives 64 channels and the last stage 2048. The projections follow these widths
         // and this count, although the configured encoder input channels are left unchanged.
         EXPECT_EQ(l.shape("model.encoder_input_proj.0.0.weight"), (Shape{256, 64, 1, 1}));
         EXPECT_EQ(l.shape("model.encoder_input_proj.1.0.weight"), (Shape{256, 2048, 1, 1}));
         EXPECT_EQ(l.position("model.encoder_input_proj.2"), -1);
       }},
      {"downsampling in the bottleneck moves the stride to the 1 × 1 layer",
       [](RTDetrV2Config& c) { c.backbone_config.downsample_in_bottleneck = true; },
       [](const Loaded& l) {
         EXPECT_EQ(l.net->backbone.stages[2][0].layer[0].convolution.settings.stride, 2);
         EXPECT_EQ(l.net->backbone.stages[2][0].layer[1].convolution.settings.stride, 1);
       }},
      {"a narrower fusion block reads conv3",
       [](RTDetrV2Config& c) { c.hidden_expansion = 0.5; },
       [](const Loaded& l) { EXPECT_EQ(l.shape("model.encoder.pan_blocks.1.conv3.conv.weight"), (Shape{256, 128, 1, 1})); }},
      {"more labels than num_labels widen the class heads",
       [](RTDetrV2Config& c) {
         c.num_labels = 2;
         // Three names against a count of 2: the class heads take the larger number, so no named
         // label is without an output.
         c.id2label = {{"0", "a"}, {"1", "b"}, {"2", "c"}};
       },
       [](const Loaded& l) { EXPECT_EQ(l.shape("model.enc_score_head.weight"), (Shape{3, 256})); }},
      {"no labels at all still give one class",
       [](RTDetrV2Config& c) {
         c.num_labels = 0;
         // The map has to be emptied as well, since its entries alone would widen the heads.
         c.id2label.clear();
       },
       [](const Loaded& l) { EXPECT_EQ(l.shape("model.decoder.class_embed.0.weight"), (Shape{1, 256})); }},
      {"no decoder layers read only the query position head",
       [](RTDetrV2Config& c) { c.decoder_layers = 0; },
       [](const Loaded& l) {
         EXPECT_EQ(l.position("model.decoder.layers"), -1);
         // Equal positions mean the query position head is the very first tensor read under the
         // decoder.
         EXPECT_EQ(l.position("model.decoder."), l.position("model.decoder.query_pos_head"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTDetrV2Config config;
    c.edit(config);
    const Loaded loaded(config);
    ASSERT_TRUE(loaded.net) << loaded.net.error().to_string();
    c.check(loaded);
  }
}

// Each case breaks one setting and expects the load to stop with that message before the tensors
// that depend on it. Seven heads fail because 256 = 7 × 36 + 4 leaves a remainder.
TEST(ComicTextBubbleLoading, RefusesWhatTheNetworkCannotServe) {
  struct Case {
    std::string name;
    std::function<void(RTDetrV2Config&)> edit;
    std::string message;
    std::string not_read;  // a prefix the load must stop before
  };
  const Case cases[] = {
      {"seven encoder heads", [](RTDetrV2Config& c) { c.encoder_attention_heads = 7; },
       "hidden size 256 is not divisible by num_attention_heads 7", "model.encoder.encoder.0.layers.0.self_attn.q_proj"},
      {"no decoder input channels", [](RTDetrV2Config& c) { c.decoder_in_channels.clear(); },
       "missing RT-DETR decoder input channels", "model.decoder_input_proj"},
      {"no encoder input channels", [](RTDetrV2Config& c) { c.encoder_in_channels.clear(); },
       "missing RT-DETR encoder input channels", "model.encoder.encoder"},
      {"an unknown decoder activation", [](RTDetrV2Config& c) { c.decoder_activation_function = "tanh"; },
       "unsupported activation: tanh", "model.decoder.layers.0.final_layer_norm"},
      {"a backbone stage that does not exist", [](RTDetrV2Config& c) { c.backbone_config.out_features = {"stage5"}; },
       "missing hidden size for stage 5", "model.encoder_input_proj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTDetrV2Config config;
    c.edit(config);
    const Loaded loaded(config);
    EXPECT_EQ(error_of(loaded.net), c.message);
    // Shows that the refusal came before the read, not after it.
    EXPECT_EQ(loaded.position(c.not_read), -1);
  }
  // The decoder projections fail only after the encoder's were read.
  RTDetrV2Config config;
  config.decoder_in_channels.clear();
  EXPECT_GE(Loaded(config).position("model.encoder_input_proj.2"), 0);
}

TEST(ComicTextBubbleForward, PositionEmbeddingPutsTheColumnFirst) {
  const at::Device cpu(at::kCPU);
  // The grid is 3 wide and 2 high, so a token's number is row × 3 + column. Eight channels split
  // into four groups of two frequencies: sine and cosine of the column, then sine and cosine of
  // the row.
  auto grid = build_2d_sincos_position_embedding(3, 2, 8, 10000, cpu);
  ASSERT_TRUE(grid) << grid.error().to_string();
  ASSERT_EQ(grid->sizes(), (at::IntArrayRef{1, 6, 8}));
  // With two frequencies the second is 10000 to the power -1/2, which is 0.01.
  const double w0 = 1.0, w1 = std::pow(10000.0, -0.5);
  const auto expect_token = [&](std::int64_t token, std::array<double, 8> values) {
    for (int i = 0; i < 8; ++i)
      EXPECT_NEAR((*grid)[0][token][i].item<float>(), values[static_cast<std::size_t>(i)], 1e-6)
          << "token " << token << " channel " << i;
  };
  // Token 4 is row 1, column 1; token 2 is row 0, column 2.
  expect_token(4, {std::sin(w0), std::sin(w1), std::cos(w0), std::cos(w1), std::sin(w0), std::sin(w1), std::cos(w0),
                   std::cos(w1)});
  // Token 4 has equal row and column, so it cannot tell the two halves apart. This one can: row 0
  // gives sines of 0 and cosines of 1 in the last four channels, while column 2 fills the first
  // four.
  expect_token(2, {std::sin(2 * w0), std::sin(2 * w1), std::cos(2 * w0), std::cos(2 * w1), 0, 0, 1, 1});
  // The four groups must be equally wide, and 254 = 4 × 63 + 2 leaves two channels over.
  EXPECT_EQ(error_of(build_2d_sincos_position_embedding(2, 2, 254, 10000, cpu)), "embed_dim must be divisible by 4, got 254");
}

TEST(ComicTextBubbleForward, AnchorsMarkTheOuterRingInvalid) {
  const std::vector<SpatialShape> levels{{80, 80}, {40, 40}, {20, 20}};
  auto anchors = generate_anchors(levels, at::Device(at::kCPU), at::kFloat);
  ASSERT_TRUE(anchors) << anchors.error().to_string();
  // One anchor for each cell of each level: 6400 + 1600 + 400 = 8400, in the order of the levels.
  ASSERT_EQ(anchors->anchors.sizes(), (at::IntArrayRef{1, 8400, 4}));
  const at::Tensor valid = anchors->valid_mask.view({8400});
  // The border of an 80 × 80 map has 4 × 80 - 4 = 316 cells. Their centres lie 0.5 / 80 = 0.00625
  // from the edge, too close to be valid, while the next ring at 1.5 / 80 = 0.01875 is accepted.
  EXPECT_EQ((valid.narrow(0, 0, 6400) == 0).sum().item<std::int64_t>(), 316);
  // On the coarser maps even the border cells are far enough in: 0.5 / 40 = 0.0125 and 0.5 / 20 =
  // 0.025.
  EXPECT_EQ((valid.narrow(0, 6400, 2000) == 0).sum().item<std::int64_t>(), 0);
  // The first cell is in the invalid ring, so its coordinates hold this large filler instead of a
  // logit.
  EXPECT_EQ(anchors->anchors[0][0][0].item<float>(), 10000.0f);

  const SpatialShape single{1, 1};
  auto one = generate_anchors(std::span(&single, 1), at::Device(at::kCPU), at::kFloat);
  ASSERT_TRUE(one);
  const at::Tensor a = one->anchors.view({4});
  // Anchors are stored as logits. The only cell has its centre at 0.5, and log(0.5 / 0.5) is 0.
  EXPECT_NEAR(a[0].item<float>(), 0.0, 1e-6);
  EXPECT_NEAR(a[1].item<float>(), 0.0, 1e-6);
  // Width and height on the first level are 0.05 of the image, stored as a logit too: log(1 / 19)
  // is about -2.944.
  EXPECT_NEAR(a[2].item<float>(), std::log(0.05 / 0.95), 1e-5);
  EXPECT_NEAR(a[3].item<float>(), -2.944, 1e-3);
}

TEST(ComicTextBubbleForward, DeformableAttentionChecksTheLevelsFirst) {
  RTDetrDeformableAttention attention;
  attention.d_model = 8;
  attention.n_heads = 2;
  attention.n_levels = 3;
  attention.n_points = 4;
  // No weights: the check comes before any projection.
  const std::vector<SpatialShape> levels{{80, 80}, {40, 40}, {20, 20}};
  const at::Tensor hidden = at::zeros({1, 5, 8});
  // The sequence is one token longer than the 8400 cells of the three levels. Everything else
  // fits, so the length is the only thing to refuse.
  auto result = attention.forward(hidden, hidden, at::zeros({1, 8401, 8}), at::full({1, 5, 1, 4}, 0.5), levels);
  EXPECT_EQ(error_of(result), "spatial shapes do not match encoder sequence length: expected 8400, got 8401");
}

TEST(ComicTextBubbleForward, EmptyDecoderHasNoLogits) {
  // A default decoder has no layers, hence no class head that could produce logits. The inputs
  // themselves agree, with 4 encoder tokens for a 2 × 2 level.
  const RTDetrDecoder decoder;
  const std::vector<SpatialShape> levels{{2, 2}};
  auto result = decoder.forward(at::zeros({1, 3, 8}), at::zeros({1, 4, 8}), at::zeros({1, 3, 4}), levels);
  EXPECT_EQ(error_of(result), "missing RT-DETR logits");
}

// These configurations load without complaint, because the conflict shows only once a forward pass
// has real pixels or feature maps to compare with the settings. The load is asserted first so that
// a refusal there is not mistaken for one from the forward.
TEST(ComicTextBubbleForward, RefusesInputsAndListsItCannotServe) {
  at::NoGradGuard no_grad;
  struct Case {
    std::string name;
    std::function<void(RTDetrV2Config&)> edit;
    at::Tensor pixels;
    std::string message;
  };
  const at::Tensor rgb = at::rand({1, 3, 64, 64});
  const Case cases[] = {
      {"a grey input", [](RTDetrV2Config&) {}, at::rand({1, 1, 64, 64}),
       "input channel mismatch for RT-DETR backbone: expected 3, got 1"},
      {"an encoded level past the maps", [](RTDetrV2Config& c) { c.encode_proj_layers = {3}; }, rgb,
       "encode_proj_layers names level 3, but the encoder has 3 feature maps"},
      {"more fusion stages than maps", [](RTDetrV2Config& c) { c.encoder_in_channels = {32, 32, 32, 32}; }, rgb,
       "3 fusion stages need 4 feature maps, got 3"},
      {"too few decoder projections",
       [](RTDetrV2Config& c) {
         // One projection is listed and the level count drops with it. With a higher count the
         // loader would chain further projections for the remaining levels, and the three maps
         // might find their match.
         c.decoder_in_channels = {32};
         c.num_feature_levels = 1;
       },
       rgb, "3 feature levels need as many decoder input projections, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTDetrV2Config config = testing::tiny_detector_config();
    c.edit(config);
    auto net = load_rtdetr_model(WeightStore(std::make_shared<RecordingWeights>(3), DType::f32, ComputeDevice::cpu()),
                                 config);
    ASSERT_TRUE(net) << net.error().to_string();
    EXPECT_EQ(error_of(net->forward(c.pixels)), c.message);
  }
}

}  // namespace
}  // namespace velumi::ml::comic_text_bubble_detector
