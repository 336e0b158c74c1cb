// The page-layout network's transformer half: the position embedding and
// encoder layers, the CSP blocks, anchors and query selection, the decoder
// and its reading-order head, the whole network's loading (names, sizes,
// refused configurations) and the checks at the start of its forward. The
// numbers of the whole forward against PyTorch are in
// pp_doclayout_v3_reference_test.cpp.

#include <cmath>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/pp_doclayout_v3/decoder.h"
#include "ml/pp_doclayout_v3/hybrid_encoder.h"
#include "ml/pp_doclayout_v3/network.h"
#include "ml/common/detr/query_selection.h"
#include "ml/pp_doclayout_v3/testing/synthetic_layout.h"
#include "ml/tests/support/edited_weights.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

using ml::testing::RecordingWeights;
using testing::tiny_layout_config;

// Takes any result type with a bool test and an error(). A call that wrongly succeeds yields
// "(succeeded)", so a comparison with the expected message fails with readable text instead of
// reading an error that isn't there.
std::string layout_error_of(const auto& result) { return result ? "(succeeded)" : result.error().to_string(); }

// Callers get no handle on the recording inside, so tests that inspect requests build their own
// RecordingWeights and keep the pointer.
WeightStore layout_seeded_store(std::uint64_t seed) {
  return WeightStore(std::make_shared<RecordingWeights>(seed), DType::f32, ComputeDevice::cpu());
}

// Exact name match, first request wins. A name that was not requested gives nullopt, which
// compares unequal to any Shape, so one EXPECT_EQ checks both that the tensor was asked for and
// its size.
std::optional<Shape> layout_requested_shape(const RecordingWeights& recording, std::string_view name) {
  for (const auto& r : recording.requests())
    if (r.name == name) return r.shape;
  return std::nullopt;
}

// Substring match anywhere in the name, so a needle such as "conv3" works without the prefix under
// which the module was loaded.
bool layout_requested(const RecordingWeights& recording, std::string_view needle) {
  for (const auto& r : recording.requests())
    if (r.name.find(needle) != std::string::npos) return true;
  return false;
}

TEST(LayoutPositionEmbedding, BlocksFrequenciesAndTokenOrder) {
  const at::Device cpu(at::kCPU);
  // One token at (0, 0): sin 0, cos 0, sin 0, cos 0.
  auto single = sincos_position_embedding_2d(1, 1, 16, 10000, cpu);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->sizes(), (at::IntArrayRef{1, 1, 16}));
  // Sine and cosine of 0 are exact, so the comparison can be bitwise. The four blocks of 16 / 4 =
  // 4 channels are sin y, cos y, sin x, cos x.
  const at::Tensor expected_single =
      at::cat({at::zeros({4}), at::ones({4}), at::zeros({4}), at::ones({4})}).view({1, 1, 16});
  EXPECT_TRUE(at::equal(*single, expected_single));

  // 256 channels: 64 frequencies, ω₀ = 1 and ω₆₃ = 10000^(−63/64); the
  // token at x = 1 holds sin ω and cos ω in its last two blocks.
  auto wide = sincos_position_embedding_2d(2, 1, 256, 10000, cpu);
  ASSERT_TRUE(wide);
  // Width is the first argument and height the second, so this 2 × 1 map has token 1 at x = 1, y =
  // 0. The x half starts at channel 128, with sines in 128 to 191 and cosines in 192 to 255.
  const at::Tensor x1 = (*wide)[0][1];
  EXPECT_NEAR(x1[128].item<float>(), std::sin(1.0), 1e-6);
  // The exponent is k / 64 for k = 0 to 63, so the slowest frequency stops one step short of 1 /
  // 10000.
  const double omega63 = std::pow(10000.0, -63.0 / 64.0);
  EXPECT_NEAR(x1[128 + 63].item<float>(), std::sin(omega63), 1e-6);
  EXPECT_NEAR(x1[192 + 63].item<float>(), std::cos(omega63), 1e-6);

  // A 2 × 3 map (h 2, w 3): token 4 is row 1, column 1; token 2 row 0, column 2.
  auto grid = sincos_position_embedding_2d(3, 2, 8, 10000, cpu);
  ASSERT_TRUE(grid);
  // 8 channels leave 8 / 4 = 2 frequencies, with exponents 0 and 1/2, so w1 = 0.01.
  const double w0 = 1.0, w1 = std::pow(10000.0, -0.5);
  // Takes y before x, in the order of the channel blocks. Tokens run row by row, token = row · 3 +
  // column, so 4 = 1 · 3 + 1 and 2 = 0 · 3 + 2. Token 4 has equal coordinates and cannot show
  // swapped axes; token 2 can.
  auto expect_token = [&](std::int64_t token, double y, double x) {
    const at::Tensor t = (*grid)[0][token];
    const double values[8] = {std::sin(y * w0), std::sin(y * w1), std::cos(y * w0), std::cos(y * w1),
                              std::sin(x * w0), std::sin(x * w1), std::cos(x * w0), std::cos(x * w1)};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t[i].item<float>(), values[i], 1e-6) << "token " << token << " channel " << i;
  };
  expect_token(4, 1, 1);
  expect_token(2, 0, 2);

  // 258 is even but leaves 2 when divided by 4, so a check for evenness alone would let it
  // through.
  EXPECT_EQ(layout_error_of(sincos_position_embedding_2d(2, 2, 258, 10000, cpu)), "embed_dim must be divisible by 4, got 258");
}

TEST(LayoutHybridEncoder, CspInnerWidthAndRefusedLevels) {
  PPDocLayoutV3Config c = tiny_layout_config();
  // The inner width is 16 · expansion. At 1.0 it equals the output width and no closing
  // convolution is needed; at 0.5 it is 8, and conv3 has to widen the result back to 16.
  for (double expansion : {1.0, 0.5}) {
    c.hidden_expansion = expansion;
    // A fresh recording for each expansion, otherwise requests from the first pass could satisfy
    // or break the checks of the second.
    auto recording = std::make_shared<RecordingWeights>();
    auto csp = CspRepLayer::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), c);
    ASSERT_TRUE(csp) << layout_error_of(csp);
    if (expansion == 1.0) {
      EXPECT_FALSE(csp->conv3);
      EXPECT_FALSE(layout_requested(*recording, "conv3"));
      // Convolution weights are {out, in, height, width}: the layer takes 32 channels, twice the
      // hidden width of 16, and reduces them to the inner width.
      EXPECT_EQ(layout_requested_shape(*recording, "conv1.conv.weight"), (Shape{16, 32, 1, 1}));
    } else {
      EXPECT_TRUE(csp->conv3);
      EXPECT_EQ(layout_requested_shape(*recording, "conv1.conv.weight"), (Shape{8, 32, 1, 1}));
      EXPECT_EQ(layout_requested_shape(*recording, "conv3.conv.weight"), (Shape{16, 8, 1, 1}));
      EXPECT_EQ(layout_requested_shape(*recording, "bottlenecks.2.conv1.conv.weight"), (Shape{8, 8, 3, 3}));
    }
    // Each RepVGG block keeps its 3 × 3 and 1 × 1 branches as two convolutions.
    ASSERT_EQ(csp->bottlenecks.size(), 3u);
    // Inside the bottlenecks the channel count stays at the inner width, so both branches are
    // square in their channels.
    const std::int64_t m = expansion == 1.0 ? 16 : 8;
    for (const RepVggBlock& block : csp->bottlenecks) {
      EXPECT_EQ(block.conv1.conv.weight.sizes(), (at::IntArrayRef{m, m, 3, 3}));
      EXPECT_EQ(block.conv2.conv.weight.sizes(), (at::IntArrayRef{m, m, 1, 1}));
    }
  }

  PPDocLayoutV3Config empty = tiny_layout_config();
  empty.encoder_in_channels.clear();
  EXPECT_EQ(layout_error_of(PPDocLayoutV3HybridEncoder::load(layout_seeded_store(1), empty)),
            "encoder_in_channels is empty, the hybrid encoder needs a level");
  PPDocLayoutV3Config beyond = tiny_layout_config();
  // Levels count from 0, so with three levels the valid entries are 0 to 2 and 3 is the first one
  // out of range.
  beyond.encode_proj_layers = {3};
  EXPECT_EQ(layout_error_of(PPDocLayoutV3HybridEncoder::load(layout_seeded_store(1), beyond)),
            "encode_proj_layers names level 3, but encoder_in_channels has 3 levels");

  // Without transformer stacks the maps go straight into the paths; the
  // list must have one map per level.
  PPDocLayoutV3Config plain = tiny_layout_config();
  // With no level listed, no transformer stack is built, and the request check below confirms that
  // no weight of one is read.
  plain.encode_proj_layers.clear();
  auto recording = std::make_shared<RecordingWeights>(3);
  auto encoder = PPDocLayoutV3HybridEncoder::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), plain);
  ASSERT_TRUE(encoder) << layout_error_of(encoder);
  EXPECT_FALSE(layout_requested(*recording, "encoder.0."));
  at::NoGradGuard no_grad;
  // Three levels of 16 channels, each half the size of the one before; x4 is twice the size of the
  // largest. The values are random because only shapes and the count check matter here.
  const std::vector<at::Tensor> maps{at::randn({1, 16, 8, 8}), at::randn({1, 16, 4, 4}), at::randn({1, 16, 2, 2})};
  const at::Tensor x4 = at::randn({1, 16, 16, 16});
  auto out = encoder->forward(maps, x4);
  ASSERT_TRUE(out) << layout_error_of(out);
  ASSERT_EQ(out->feature_maps.size(), 3u);
  EXPECT_EQ(out->feature_maps[2].sizes(), (at::IntArrayRef{1, 16, 2, 2}));
  // The mask features have 6 channels and take their resolution from x4, not from the largest
  // level.
  EXPECT_EQ(out->mask_features.sizes(), (at::IntArrayRef{1, 6, 16, 16}));
  EXPECT_EQ(layout_error_of(encoder->forward({maps[0], maps[1]}, x4)), "hybrid encoder expects 3 feature maps, got 2");
}

TEST(LayoutHybridEncoder, PostNormAndPreNormLayers) {
  at::NoGradGuard no_grad;
  PPDocLayoutV3Config c = tiny_layout_config();
  c.encoder_layers = 1;
  auto encoder = PPDocLayoutV3HybridEncoder::load(layout_seeded_store(4), c);
  ASSERT_TRUE(encoder);
  // A copy of the layer struct, but its tensors are handles on the same storage: the zero_() calls
  // below also change the encoder's weights, while setting normalize_before touches the copy
  // alone. The encoder is not run afterwards.
  PPDocLayoutV3EncoderLayer layer = encoder->encoder[0].layers[0];
  const at::Tensor src = at::randn({2, 5, 16});
  const at::Tensor pos = at::randn({1, 5, 16});

  // With a silent attention output the post-norm layer is
  // final_norm(h1 + ffn(h1)), h1 = attn_norm(src), whatever the positions.
  layer.self_attn.out_proj.weight.zero_();
  layer.self_attn.out_proj.bias->zero_();
  const at::Tensor h1 = layer.self_attn_layer_norm.forward(src);
  const at::Tensor post = layer.final_layer_norm.forward(h1 + layer.feed_forward.forward(h1));
  EXPECT_TRUE(at::allclose(layer.forward(src, pos), post, 1e-5, 1e-6));
  // The same result with zero positions shows that the position embedding enters through the
  // attention only and is not added to the residual path.
  EXPECT_TRUE(at::allclose(layer.forward(src, at::zeros_like(pos)), post, 1e-5, 1e-6));

  // Pre-norm: s = src + attn(norm(src)), then s + ffn(final_norm(s)).
  layer.normalize_before = true;
  // The attention is still silent, so s is src itself. The residual stays unnormalised here, which
  // is what separates this order from post-norm.
  const at::Tensor pre = src + layer.feed_forward.forward(layer.final_layer_norm.forward(src));
  EXPECT_TRUE(at::allclose(layer.forward(src, pos), pre, 1e-5, 1e-6));
}

TEST(LayoutQuerySelection, AnchorValidityByLevelAndWidth) {
  const at::Device cpu(at::kCPU);
  // Width 100: the centres of the first and last columns are 0.005 and
  // 0.995. Width 50: the first centre is exactly 0.01 (invalid), the last
  // just below 0.99 (valid).
  for (const auto& [width, last_valid] : {std::pair{100, false}, std::pair{50, true}}) {
    // Height 1 puts the vertical centre at 0.5, well inside the valid range, so the column alone
    // decides validity.
    const SpatialShape shape{1, width};
    auto a = generate_anchors(std::span(&shape, 1), cpu, at::kFloat);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->valid_mask.sizes(), (at::IntArrayRef{1, width, 1}));
    EXPECT_EQ(a->valid_mask[0][0][0].item<float>(), 0.0f) << width;
    // The second centre is 1.5 / width, 0.015 or 0.03, and already lies inside the bounds.
    EXPECT_EQ(a->valid_mask[0][1][0].item<float>(), 1.0f) << width;
    EXPECT_EQ(a->valid_mask[0][width - 1][0].item<float>(), last_valid ? 1.0f : 0.0f) << width;
    // Invalid anchors do not keep their logits; their coordinates are overwritten with 10000.
    EXPECT_EQ(a->anchors[0][0][2].item<float>(), 10000.0f);
    // Valid anchors are stored as logits, log(p / (1 − p)). The first level has size 0.05, which
    // gives about −2.94.
    EXPECT_NEAR(a->anchors[0][1][2].item<float>(), std::log(0.05 / 0.95), 1e-5);
  }
  // Six 1 × 1 levels: the sixth has anchors of size 1.6, all invalid.
  const std::vector<SpatialShape> six(6, SpatialShape{1, 1});
  // The size doubles with each level: 0.05, 0.1, 0.2, 0.4, 0.8, 1.6. Each centre is at 0.5, so the
  // sixth level fails through its size alone.
  auto a = generate_anchors(six, cpu, at::kBFloat16);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->anchors.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(a->valid_mask.flatten().to(at::kFloat), at::tensor({1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f})));
  // log(0.8 / 0.2) is about 1.386, where neighbouring BF16 values are 1/128 apart, hence the wide
  // tolerance.
  EXPECT_NEAR(a->anchors[0][4][3].to(at::kFloat).item<float>(), std::log(0.8 / 0.2), 0.02);
  EXPECT_TRUE(at::equal(a->anchors[0][5], at::full({4}, 10000.0f).to(at::kBFloat16)));  // 9984 in BF16
}

TEST(LayoutQuerySelection, TopKAndGather) {
  // The rows are {1, 3, 3, 2} and {3, 0.5, 0.5, 9}. Both contain a tie, so the checks also fix the
  // order of equal scores.
  const at::Tensor scores = at::tensor({1.0f, 3.0f, 3.0f, 2.0f, 3.0f, 0.5f, 0.5f, 9.0f}).view({2, 4});
  auto two = topk_indices(scores, 2);
  ASSERT_TRUE(two);
  // In the first row positions 1 and 2 tie at 3 and the lower index comes first; the second row
  // gives 9 at position 3, then 3 at position 0.
  EXPECT_TRUE(at::equal(*two, at::tensor({1L, 2L, 3L, 0L}).view({2, 2})));
  auto all = topk_indices(scores, 10);  // more than S: every position once
  ASSERT_TRUE(all);
  EXPECT_TRUE(at::equal(*all, at::tensor({1L, 2L, 3L, 0L, 3L, 0L, 1L, 2L}).view({2, 4})));
  // Asking for no positions is an error, not an empty result.
  EXPECT_FALSE(topk_indices(scores, 0));

  const at::Tensor values = at::arange(24, at::kFloat).view({2, 4, 3});
  auto gathered = batch_gather(values, *two);
  ASSERT_TRUE(gathered);
  // Each batch row is gathered with its own indices: row 0 takes positions 1 and 2, row 1 takes 3
  // and 0.
  EXPECT_TRUE(at::equal(*gathered, at::stack({values[0].index_select(0, at::tensor({1L, 2L})),
                                              values[1].index_select(0, at::tensor({3L, 0L}))})));
  EXPECT_EQ(layout_error_of(batch_gather(values, at::zeros({3, 2}, at::kLong))),
            "batch gather mismatch: tensor batch 2, indices batch 3");
}

TEST(LayoutQuerySelection, InvalidRowsEmptyMasksAndFewPositions) {
  at::NoGradGuard no_grad;
  auto net = PPDocLayoutV3Network::load(layout_seeded_store(5), tiny_layout_config());
  ASSERT_TRUE(net) << layout_error_of(net);
  // Six 1 × 1 levels, S = 6 < 10 queries: every position is a query once.
  const std::vector<SpatialShape> six(6, SpatialShape{1, 1});
  const at::Tensor flat = at::randn({2, 6, 16});
  auto selected = select_queries(*net, flat, six, at::zeros({2, 6, 4, 4}));
  ASSERT_TRUE(selected) << layout_error_of(selected);
  // The sixth level's anchor is invalid, so its memory row is zeroed before selection, while the
  // row of the fifth level passes through unchanged.
  EXPECT_TRUE(at::equal(selected->memory[0][5], at::zeros({16})));
  EXPECT_TRUE(at::equal(selected->memory[0][4], flat[0][4]));
  // The query count is min(10, 6) = 6, so the target is shorter than the configured number of
  // queries.
  EXPECT_EQ(selected->target.sizes(), (at::IntArrayRef{2, 6, 16}));
  // Mask-enhanced with masks that are nowhere positive: boxes (0, 0, 0, 0),
  // whose logits are those of the clamp bound 1e-5.
  EXPECT_TRUE(at::allclose(selected->reference_points, at::full({2, 6, 4}, std::log(1e-5 / (1 - 1e-5))), 0, 1e-3));

  // Without the mask step the references are the box head's refinement of
  // the gathered anchors.
  net->mask_enhanced = false;
  auto plain = select_queries(*net, flat, six, at::zeros({2, 6, 4, 4}));
  ASSERT_TRUE(plain);
  // A difference above 1 in a single coordinate is enough to show that the references no longer
  // come from the clamp bound.
  EXPECT_GT((plain->reference_points[0][0] - selected->reference_points[0][0]).abs().max().item<float>(), 1.0f);
}

TEST(LayoutDecoder, ShapesLayersAndReadingOrderMask) {
  at::NoGradGuard no_grad;
  PPDocLayoutV3Config c = tiny_layout_config();
  // Must agree with the two shapes passed to the decoder below.
  c.num_feature_levels = 2;
  auto net = PPDocLayoutV3Network::load(layout_seeded_store(6), c);
  ASSERT_TRUE(net) << layout_error_of(net);
  // The decoder is handed the same score and box heads that belong to the encoder side, so there
  // are no separate decoder versions to keep in step.
  const PPDocLayoutV3DecoderHeads heads{.order_heads = net->decoder_order_head,
                                        .global_pointer = net->decoder_global_pointer,
                                        .mask_query_head = net->mask_query_head,
                                        .decoder_norm = net->decoder_norm,
                                        .score_head = net->enc_score_head,
                                        .bbox_head = net->enc_bbox_head};
  // 2 · 3 + 1 · 1 = 7 memory tokens, which is why 8 are refused and 7 accepted.
  const std::vector<SpatialShape> shapes{{2, 3}, {1, 1}};
  // Batch 2 with 4 queries of width 16. The references are unbounded logits, and the 6 channels of
  // the features match the mask query head's output.
  const at::Tensor target = at::randn({2, 4, 16}), refs = at::randn({2, 4, 4}), features = at::randn({2, 6, 5, 5});
  EXPECT_EQ(layout_error_of(net->decoder.forward(target, at::randn({2, 8, 16}), refs, shapes, heads, features)),
            "spatial shapes do not match encoder sequence length: expected 7, got 8");

  auto out = net->decoder.forward(target, at::randn({2, 7, 16}), refs, shapes, heads, features);
  ASSERT_TRUE(out) << layout_error_of(out);
  EXPECT_EQ(out->logits.sizes(), (at::IntArrayRef{2, 4, 25}));
  EXPECT_EQ(out->masks.sizes(), (at::IntArrayRef{2, 4, 5, 5}));
  // The random references go well outside 0 to 1, so these bounds hold only if the boxes come out
  // of the decoder already mapped into that range.
  EXPECT_GE(out->boxes.min().item<float>(), 0.0f);
  EXPECT_LE(out->boxes.max().item<float>(), 1.0f);
  // The lower triangle with its diagonal has 4 + 3 + 2 + 1 = 10 entries, the masked ones. The 6
  // pairs with row < column keep a real score.
  const at::Tensor below = at::ones({4, 4}, at::kBool).tril();
  for (int b = 0; b < 2; ++b) {
    EXPECT_TRUE(at::equal(out->order_logits[b].masked_select(below), at::full({10}, -10000.0f)));
    EXPECT_TRUE((out->order_logits[b].masked_select(~below) != -10000.0f).all().item<bool>());
  }
  // With one query the diagonal is the whole matrix, so nothing but the mask value is left.
  const at::Tensor single = net->decoder_global_pointer.forward(at::randn({1, 1, 16}));
  EXPECT_TRUE(at::equal(single, at::full({1, 1, 1}, -10000.0f)));

  // Clearing the layers of the copy leaves the network's decoder intact. The memory has the right
  // 7 tokens, so the length check passes and the missing layers cause the error.
  PPDocLayoutV3Decoder empty = net->decoder;
  empty.layers.clear();
  EXPECT_EQ(layout_error_of(empty.forward(target, at::randn({2, 7, 16}), refs, shapes, heads, features)),
            "decoder did not produce logits");
}

TEST(LayoutNetworkLoading, NamesSizesAndRefusals) {
  {  // Refused before any tensor is read.
    PPDocLayoutV3Config c = tiny_layout_config();
    c.learn_initial_query = true;
    auto recording = std::make_shared<RecordingWeights>();
    auto net = PPDocLayoutV3Network::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), c);
    EXPECT_EQ(layout_error_of(net), "learn_initial_query is not supported");
    EXPECT_TRUE(recording->requests().empty());
  }
  // The score head has at least 25 outputs: 3 labels still give 25, while 40 labels exceed that
  // floor and give 40.
  for (const auto& [labels, width] : {std::pair{3, 25}, std::pair{40, 40}}) {
    PPDocLayoutV3Config c = tiny_layout_config();
    // The tiny configuration's own labels must go first, or the map could hold more than the
    // intended count.
    c.id2label.clear();
    for (int i = 0; i < labels; ++i) c.id2label[fmt::format("{}", i)] = fmt::format("class {}", i);
    auto recording = std::make_shared<RecordingWeights>();
    ASSERT_TRUE(PPDocLayoutV3Network::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), c));
    EXPECT_EQ(layout_requested_shape(*recording, "model.enc_score_head.weight"), (Shape{width, 16})) << labels;
  }
  {  // Names of the heads and of the decoder's cross-attention.
    auto recording = std::make_shared<RecordingWeights>();
    ASSERT_TRUE(PPDocLayoutV3Network::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), tiny_layout_config()));
    // Linear weights are {out, in}. Each sampling offset has two coordinates, so that layer is
    // twice as wide as the attention weights: 24 against 12, both with a factor 3 for the levels.
    const std::pair<std::string_view, Shape> expected[] = {
        {"model.encoder.encoder.0.layers.0.fc1.weight", {32, 16}},
        {"model.encoder.lateral_convs.1.conv.weight", {16, 16, 1, 1}},
        {"model.encoder.downsample_convs.0.conv.weight", {16, 16, 3, 3}},
        {"model.enc_output.1.weight", {16}},
        {"model.enc_bbox_head.layers.2.weight", {4, 16}},
        {"model.decoder_input_proj.2.0.weight", {16, 16, 1, 1}},
        {"model.decoder.layers.1.encoder_attn.sampling_offsets.weight", {2 * 3 * 2 * 2, 16}},
        {"model.decoder.layers.1.encoder_attn.attention_weights.weight", {2 * 3 * 2, 16}},
        {"model.decoder.query_pos_head.layers.0.weight", {32, 4}},
        {"model.decoder_order_head.1.weight", {16, 16}},
        {"model.decoder_global_pointer.dense.weight", {16, 16}},
        {"model.mask_query_head.layers.2.weight", {6, 16}},
    };
    for (const auto& [name, shape] : expected) EXPECT_EQ(layout_requested_shape(*recording, name), shape) << name;
  }
  {  // A missing norm bias fails after the global pointer has loaded.
    // The recording wraps the edited source, so it logs the requests made up to the failure and
    // lets the checks below read the loading order.
    auto recording =
        std::make_shared<RecordingWeights>(std::make_shared<ml::testing::EditedWeights>("model.decoder_norm.bias"));
    auto net = PPDocLayoutV3Network::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), tiny_layout_config());
    ASSERT_FALSE(net);
    EXPECT_NE(net.error().to_string().find("model.decoder_norm.bias"), std::string::npos) << net.error().to_string();
    EXPECT_TRUE(layout_requested(*recording, "model.decoder_global_pointer.dense.bias"));
    // Loading stops at the first failure: the mask query head comes after the decoder norm and is
    // not requested.
    EXPECT_FALSE(layout_requested(*recording, "model.mask_query_head"));
  }
  {  // Two decoder projections for three levels load; the forward refuses them.
    PPDocLayoutV3Config c = tiny_layout_config();
    c.decoder_in_channels = {16, 16};
    // Loading does not compare the number of projections with the number of levels, so the
    // mismatch shows only when an image is run.
    auto net = PPDocLayoutV3Network::load(layout_seeded_store(2), c);
    ASSERT_TRUE(net) << layout_error_of(net);
    EXPECT_EQ(net->decoder_input_proj.size(), 2u);
    EXPECT_EQ(layout_error_of(net->forward(at::rand({1, 3, 64, 64}))),
              "the encoder gives 3 levels but there are only 2 decoder input projections");
  }
}

TEST(LayoutNetworkForward, RefusesLevelsThatDoNotLineUp) {
  at::NoGradGuard no_grad;
  const at::Tensor pixels = at::rand({1, 3, 64, 64});
  {
    PPDocLayoutV3Config c = tiny_layout_config();
    HGNetV2Config& b = c.backbone_config;
    // The per-stage lists must stay equally long, so each loses its last entry. The encoder
    // settings are left alone, which lets loading succeed and leaves the stage count to the
    // forward.
    for (auto* list : {&b.stage_in_channels, &b.stage_mid_channels, &b.stage_out_channels, &b.stage_num_blocks,
                       &b.stage_downsample_strides, &b.stage_kernel_size, &b.stage_numb_of_layers})
      list->pop_back();
    b.stage_downsample.pop_back();
    b.stage_light_block.pop_back();
    auto net = PPDocLayoutV3Network::load(layout_seeded_store(7), c);
    ASSERT_TRUE(net) << layout_error_of(net);
    EXPECT_EQ(layout_error_of(net->forward(pixels)), "HGNetV2 backbone returned 3 stages, expected at least 4");
  }
  {
    PPDocLayoutV3Config c = tiny_layout_config();
    // The encoder still gives three levels, and the forward does not derive a fourth from them.
    c.num_feature_levels = 4;
    auto net = PPDocLayoutV3Network::load(layout_seeded_store(7), c);
    ASSERT_TRUE(net) << layout_error_of(net);
    EXPECT_EQ(layout_error_of(net->forward(pixels)), "extra decoder feature levels are not implemented: requested 4, have 3");
  }
  {
    PPDocLayoutV3Config c = tiny_layout_config();
    // The three lists grow together, so the encoder and decoder agree on four levels and only the
    // backbone falls short: of its four stages the first is not an encoder input, leaving three.
    c.encoder_in_channels = {16, 24, 32, 40};
    c.decoder_in_channels = {16, 16, 16, 16};
    c.feat_strides = {4, 8, 16, 32};
    auto net = PPDocLayoutV3Network::load(layout_seeded_store(7), c);
    ASSERT_TRUE(net) << layout_error_of(net);
    EXPECT_EQ(layout_error_of(net->forward(pixels)),
              "the encoder has 4 input projections but the backbone only 3 stages after the first");
  }
  {  // The defaults of the tiny model: Q = 10 of S = 64 + 16 + 4.
    auto net = PPDocLayoutV3Network::load(layout_seeded_store(7), tiny_layout_config());
    ASSERT_TRUE(net);
    // At 64 × 64 pixels the levels are 8 × 8, 4 × 4 and 2 × 2, so S = 84 and all 10 queries can be
    // filled, unlike the selection test with six positions.
    auto out = net->forward(at::rand({2, 3, 64, 64}));
    ASSERT_TRUE(out) << layout_error_of(out);
    EXPECT_EQ(out->logits.sizes(), (at::IntArrayRef{2, 10, 25}));
    EXPECT_EQ(out->boxes.sizes(), (at::IntArrayRef{2, 10, 4}));
    // One score per ordered pair of queries, hence Q × Q.
    EXPECT_EQ(out->order_logits.sizes(), (at::IntArrayRef{2, 10, 10}));
    // The masks are at a quarter of the input size, 64 / 4 = 16.
    EXPECT_EQ(out->masks.sizes(), (at::IntArrayRef{2, 10, 16, 16}));
  }
}

}  // namespace
}  // namespace velumi::ml::pp_doclayout_v3
