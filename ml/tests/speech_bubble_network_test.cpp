// The YOLOv8-seg balloon network: the module tree of variant "m" (channels,
// repeats, head widths) learnt through the recording store, the anchor-free
// box decoding, the forward pass's shapes, anchors and zero-padded pooling,
// a comparison with a PyTorch reference of a small network at 128², and the
// segmenter loaded from a model cache: load order, error chains, inference,
// spans and the timings event.

#include <optional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/tests/missing_environment.h"
#include "ml/common/layers/anchor_free_boxes.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/trace.h"
#include "ml/common/weights/weight_store.h"
#include "ml/speech_bubble_segmentation/network.h"
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"
#include "ml/speech_bubble_segmentation/testing/synthetic_segmenter.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"
#include "runtime/hf_cache.h"

namespace velumi::ml::speech_bubble_segmentation {
namespace {

using testing::NetworkSizes;
using ml::testing::NamedShape;
using ml::testing::TempHfCache;

// Depth 0.34 and width 0.125: one or two bottlenecks, 8 … 96 channels.
const NetworkSizes kSmall{.multiples = {.depth = 0.34, .width = 0.125, .ratio = 1.5},
                          .num_classes = 2, .num_masks = 4, .num_prototypes = 8, .reg_max = 4};

// Looks a tensor up by its exact name and returns its shape, or nothing if the network never asked
// for it. The tests use the empty result to prove that a layer does not exist.
std::optional<Shape> shape_of(const std::vector<NamedShape>& specs, std::string_view name) {
  for (const NamedShape& spec : specs)
    if (spec.name == name) return spec.shape;
  return std::nullopt;
}

TEST(SpeechBubbleNetworkLoading, VariantMChannelsAndRepeats) {
  // Default sizes stand for variant "m". The list is in the order in which the tensors are
  // requested, which is why its first and last entries are checked as well.
  const auto specs = testing::segmenter_weight_specs(NetworkSizes{});
  EXPECT_EQ(specs.front(), (NamedShape{"model.0.conv.weight", {48, 3, 3, 3}}));
  // A C2f block joins two halves and one map per bottleneck before its cv2, so the input width
  // there reveals the repeat count. The later blocks take joined maps: 960 = 576 + 384 into
  // model.12 and 576 = 384 + 192 into model.15. For model.9.cv2 it is the four maps of the pooling
  // block, 4 · 288 = 1152.
  const std::pair<const char*, Shape> rows[] = {
      {"model.1.conv.weight", {96, 48, 3, 3}},
      {"model.2.cv1.conv.weight", {96, 96, 1, 1}},
      {"model.2.m.1.cv2.conv.weight", {48, 48, 3, 3}},
      {"model.2.cv2.conv.weight", {96, 192, 1, 1}},  // (2 + 2) · 48
      {"model.3.conv.weight", {192, 96, 3, 3}},
      {"model.4.m.3.cv1.conv.weight", {96, 96, 3, 3}},
      {"model.4.cv2.conv.weight", {192, 576, 1, 1}},  // (2 + 4) · 96
      {"model.5.conv.weight", {384, 192, 3, 3}},
      {"model.6.m.3.cv2.bn.running_var", {192}},
      {"model.7.conv.weight", {576, 384, 3, 3}},
      {"model.8.m.1.cv1.conv.weight", {288, 288, 3, 3}},
      {"model.9.cv1.conv.weight", {288, 576, 1, 1}},
      {"model.9.cv2.conv.weight", {576, 1152, 1, 1}},
      {"model.12.cv1.conv.weight", {384, 960, 1, 1}},
      {"model.15.cv1.conv.weight", {192, 576, 1, 1}},
      {"model.16.conv.weight", {192, 192, 3, 3}},
      {"model.18.cv1.conv.weight", {384, 576, 1, 1}},
      {"model.19.conv.weight", {384, 384, 3, 3}},
      {"model.21.cv1.conv.weight", {576, 960, 1, 1}},
      {"model.21.cv2.conv.weight", {576, 1152, 1, 1}},
      {"model.22.dfl.conv.weight", {1, 16, 1, 1}},
      {"model.22.cv2.2.0.conv.weight", {64, 576, 3, 3}},
      {"model.22.proto.cv1.conv.weight", {256, 192, 3, 3}},
      {"model.22.proto.upsample.weight", {256, 256, 2, 2}},
      {"model.22.proto.upsample.bias", {256}},
      {"model.22.proto.cv3.conv.weight", {32, 256, 1, 1}},
  };
  // A missing name compares as an empty optional against a shape, so it fails here just as a wrong
  // shape does.
  for (const auto& [name, shape] : rows) EXPECT_EQ(shape_of(specs, name), shape) << name;
  // Each name is one step past what should exist: a third bottleneck in model.2, a fifth in
  // model.4, or a wrapped name where the layer is a bare convolution. The last head convolution,
  // for example, is stored as `2.weight` and not `2.conv.weight`.
  for (const char* absent : {"model.2.m.2.cv1.conv.weight", "model.4.m.4.cv1.conv.weight", "model.10.conv.weight",
                             "model.12.m.2.cv1.conv.weight", "model.22.cv2.0.2.conv.weight",
                             "model.22.proto.upsample.conv.weight", "model.22.dfl.conv.bias"})
    EXPECT_FALSE(shape_of(specs, absent)) << absent;
  EXPECT_EQ(specs.back(), (NamedShape{"model.22.cv4.2.2.bias", {32}}));
}

TEST(SpeechBubbleNetworkLoading, HeadWidthsHaveNoFloorAndNoCap) {
  struct Row {
    NetworkSizes sizes;
    const char* name;
    Shape shape;
  };
  // The box branch is as wide as the larger of 192 / 4 = 48 and 4 · reg_max: 64 for 16 bins, but
  // 48 and not 32 for 8 bins. The class branch takes the larger of 192 and the class count, so 300
  // classes widen it to 300. The mask branch takes the larger of 48 and the mask count.
  const Row rows[] = {
      {{.reg_max = 16}, "model.22.cv2.0.0.conv.weight", {64, 192, 3, 3}},
      {{.reg_max = 16}, "model.22.cv2.1.2.weight", {64, 64, 1, 1}},
      {{.reg_max = 8}, "model.22.cv2.0.0.conv.weight", {48, 192, 3, 3}},
      {{.reg_max = 8}, "model.22.cv2.0.2.weight", {32, 48, 1, 1}},
      {{.num_classes = 1}, "model.22.cv3.1.0.conv.weight", {192, 384, 3, 3}},
      {{.num_classes = 1}, "model.22.cv3.1.2.weight", {1, 192, 1, 1}},
      {{.num_classes = 300}, "model.22.cv3.0.0.conv.weight", {300, 192, 3, 3}},
      {{.num_classes = 300}, "model.22.cv3.2.2.weight", {300, 300, 1, 1}},
      {{.num_masks = 32}, "model.22.cv4.0.1.conv.weight", {48, 48, 3, 3}},
      {{.num_masks = 64}, "model.22.cv4.0.1.conv.weight", {64, 64, 3, 3}},
      {{.num_masks = 64}, "model.22.proto.cv3.conv.weight", {64, 256, 1, 1}},
      {{.num_prototypes = 128}, "model.22.proto.upsample.weight", {128, 128, 2, 2}},
  };
  // The sizes not named in a row keep their defaults, so each row changes one quantity, and the
  // whole tree is recorded anew for it.
  for (const Row& row : rows) EXPECT_EQ(shape_of(testing::segmenter_weight_specs(row.sizes), row.name), row.shape) << row.name;
}

TEST(SpeechBubbleNetworkLoading, BlockFlagsAndTheFirstBadTensor) {
  // Without a name the edited store withholds nothing, so this load shows that the complete set of
  // tensors is enough.
  auto backend = std::make_shared<ml::testing::EditedWeights>();
  const NetworkSizes m;
  auto net = SpeechBubbleSegmentation::load(WeightStore(backend, DType::f32, ComputeDevice::cpu()), m.multiples,
                                            m.num_classes, m.num_masks, m.num_prototypes, m.reg_max);
  ASSERT_TRUE(net) << net.error().to_string();
  // The residual is added only in the backbone's C2f blocks.
  for (const auto* block : {&net->m2, &net->m4, &net->m6, &net->m8})
    EXPECT_TRUE(std::ranges::all_of(block->m, [](const auto& b) { return b.add; }));
  for (const auto* block : {&net->m12, &net->m15, &net->m18, &net->m21})
    EXPECT_TRUE(std::ranges::none_of(block->m, [](const auto& b) { return b.add; }));
  // Outputs per anchor before decoding: one class score and 4 sides · 16 bins = 64.
  EXPECT_EQ(net->head.no, 1 + 64);
  EXPECT_EQ(net->upsample_factor, 2);
  // The window of the pooling block. The Sppf test further down depends on how far three rounds of
  // it reach.
  EXPECT_EQ(net->m9.k, 5);

  // One tensor is withheld at a time, taken from the prototype module, a late block and the box
  // decoder. The error must name exactly that tensor, with no further text around it.
  for (const char* name : {"model.22.proto.upsample.bias", "model.21.m.1.cv2.bn.weight", "model.22.dfl.conv.weight"}) {
    auto missing = SpeechBubbleSegmentation::load(
        WeightStore(std::make_shared<ml::testing::EditedWeights>(name), DType::f32, ComputeDevice::cpu()),
        m.multiples, m.num_classes, m.num_masks, m.num_prototypes, m.reg_max);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().to_string(), missing_tensor_error(name).to_string());
  }
  // A file made with another prototype width fails at the prototype module's first convolution.
  auto small = WeightStore::from_safetensors_bytes(
      ml::testing::encode_safetensors(testing::segmenter_weights(kSmall, 1)), DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(small);
  // The file was written with 8 prototype channels and is loaded with 16. Everything before the
  // prototype module still fits, so the mismatch shows up exactly there.
  auto other = SpeechBubbleSegmentation::load(*small, kSmall.multiples, kSmall.num_classes, kSmall.num_masks, 16,
                                              kSmall.reg_max);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("model.22.proto.cv1.conv.weight"), std::string::npos)
      << other.error().to_string();
}

// --- Anchor-free box decoding ---------------------------------------------

TEST(AnchorFreeBoxes, DflTurnsBinsIntoDistances) {
  at::NoGradGuard no_grad;
  Dfl dfl;
  dfl.reg_max = 16;
  // With weights 0 to 15 the convolution returns the mean bin number under the softmax, which is
  // the distance in cells.
  dfl.conv.weight = at::arange(16, at::kFloat).view({1, 16, 1, 1});
  at::Tensor logits = at::zeros({1, 64, 8400});
  // The 64 channels are four sides of 16 bins each, in the order left, top, right, bottom. Channel
  // 2 · 16 + 3 = 35 is therefore bin 3 of the right side, and a logit of 30 against zeros takes
  // practically the whole softmax.
  logits[0][2 * 16 + 3][5] = 30.0f;  // right side of anchor 5: bin 3
  at::Tensor d = dfl.forward(logits);
  EXPECT_EQ(d.sizes(), (at::IntArrayRef{1, 4, 8400}));
  // Equal logits give every bin 1/16, and the mean of 0 to 15 is 7.5. Anchor 5 shows the same
  // value on its bottom side, so the spike does not leak into a neighbouring side.
  EXPECT_FLOAT_EQ(d[0][0][0].item<float>(), 7.5f);
  EXPECT_NEAR(d[0][2][5].item<float>(), 3.0f, 1e-5);
  EXPECT_FLOAT_EQ(d[0][3][5].item<float>(), 7.5f);
  // The stored weights are used as they are.
  dfl.conv.weight = at::full({1, 16, 1, 1}, 2.0f);
  // The softmax sums to 1, so constant weights of 2 must give 2 whatever the logits are. A layer
  // that rebuilt 0 to 15 by itself would still return 7.5.
  EXPECT_FLOAT_EQ(dfl.forward(logits)[0][0][0].item<float>(), 2.0f);
  // 63 channels cannot be split into four sides of 16 bins, and the input must have exactly three
  // dimensions.
  EXPECT_ANY_THROW(dfl.forward(at::zeros({1, 63, 10})));
  EXPECT_ANY_THROW(dfl.forward(at::zeros({1, 64, 10, 1})));
}

TEST(AnchorFreeBoxes, AnchorsLevelByLevelAndBoxesAroundThem) {
  at::NoGradGuard no_grad;
  const std::array<double, 3> strides = {8, 16, 32};
  // The three maps belong to a 640 × 640 input and together give 6400 + 1600 + 400 = 8400 anchors.
  std::array<at::Tensor, 3> maps = {at::zeros({1, 1, 80, 80}), at::zeros({1, 1, 40, 40}), at::zeros({1, 1, 20, 20})};
  const AnchorPoints a = make_anchors(maps, strides, 0.5);
  ASSERT_EQ(a.points.sizes(), (at::IntArrayRef{1, 2, 8400}));
  ASSERT_EQ(a.strides.sizes(), (at::IntArrayRef{1, 8400}));
  // Points are in cells of their own level and lie at cell centres. Index 81 is row 1, column 1 of
  // the 80-wide map; 6400 starts the second level again at 0.5 with stride 16.
  const std::tuple<std::int64_t, float, float, float> anchors[] = {
      {0, 0.5f, 0.5f, 8}, {81, 1.5f, 1.5f, 8}, {6399, 79.5f, 79.5f, 8}, {6400, 0.5f, 0.5f, 16}, {8399, 19.5f, 19.5f, 32}};
  for (const auto& [index, x, y, stride] : anchors) {
    EXPECT_EQ(a.points[0][0][index].item<float>(), x) << index;
    EXPECT_EQ(a.points[0][1][index].item<float>(), y) << index;
    EXPECT_EQ(a.strides[0][index].item<float>(), stride) << index;
  }
  // Distances 1 on every side of anchor 0: a 16-pixel box around (4, 4).
  at::Tensor boxes = dist2bbox(at::ones({1, 4, 8400}), a.points) * a.strides;
  EXPECT_TRUE(at::equal(boxes.select(2, 0).flatten(), at::tensor({4.0f, 4.0f, 16.0f, 16.0f})));
  // The points have a batch of one, and a batch of two distances is rejected instead of being
  // broadcast.
  EXPECT_ANY_THROW(dist2bbox(at::ones({2, 4, 8400}), a.points));

  // In BF16 the half cells past 128 are rounded: 128.5 becomes 128.
  std::array<at::Tensor, 3> wide = {at::zeros({1, 1, 1, 200}, at::kBFloat16), at::zeros({1, 1, 1, 2}, at::kBFloat16),
                                    at::zeros({1, 1, 1, 1}, at::kBFloat16)};
  const AnchorPoints b = make_anchors(wide, strides, 0.5);
  EXPECT_EQ(b.points.scalar_type(), at::kBFloat16);
  // BF16 has eight significant bits. 127.5 uses all of them, while from 128 on the step is 1, so
  // 128.5 is a tie that goes to the even 128. The points must be computed in the type of the maps
  // to show this.
  EXPECT_EQ(b.points[0][0][127].item<float>(), 127.5f);
  EXPECT_EQ(b.points[0][0][128].item<float>(), 128.0f);
}

TEST(SpeechBubbleSppf, AnAllNegativeBorderWindowPoolsToZero) {
  at::NoGradGuard no_grad;
  // cv1 puts out SiLU(−1) everywhere; cv2 passes the four pooled maps on.
  Sppf sppf;
  // With zero weights only the bias counts, so the input does not matter and every pixel has the
  // same value −1 before the activation.
  sppf.cv1.conv.weight = at::zeros({1, 2, 1, 1});
  sppf.cv1.conv.bias = at::full({1}, -1.0f);
  // The identity as a 1 × 1 convolution sends each of the four joined maps to its own output
  // channel, so the pooling rounds can be read one by one.
  sppf.cv2.conv.weight = at::eye(4).view({4, 4, 1, 1});
  sppf.cv2.conv.bias = at::zeros({4});
  at::Tensor y = sppf.forward(at::zeros({1, 2, 9, 9}));
  const float silu = -1.0f / (1.0f + std::exp(1.0f));  // SiLU(−1)
  // The value passes the activation twice, once in cv1 and once in cv2: about −0.269 and then
  // −0.117.
  const float twice = silu / (1.0f + std::exp(-silu));    // SiLU(SiLU(−1))
  EXPECT_NEAR(y[0][0][0][0].item<float>(), twice, 1e-6);   // cv1 itself, no pooling
  // Padding with zeros lets 0 win over the negative values, and SiLU(0) is 0. The usual max
  // pooling, which ignores its padding, would give the same negative value here as in the centre.
  EXPECT_EQ(y[0][1][0][0].item<float>(), 0.0f);            // a border window reaches the zero padding
  EXPECT_NEAR(y[0][1][4][4].item<float>(), twice, 1e-6);   // the centre window sees only −0.27
  EXPECT_NEAR(y[0][2][4][4].item<float>(), twice, 1e-6);   // two rounds stay inside
  // Each round reaches 2 pixels further. From pixel 4 of 9, two rounds cover exactly 0 to 8, and
  // the third goes past the border.
  EXPECT_EQ(y[0][3][4][4].item<float>(), 0.0f);            // the third reaches the border from the centre
}

// --- Forward pass -----------------------------------------------------------

class SpeechBubbleSmallNetwork : public ::testing::Test {
 protected:
  // Built on first use and shared by the tests of this fixture, which only read it. Sizes and seed
  // 5 must stay equal to those written for the PyTorch run below, or the two sides would compare
  // different networks.
  static const SpeechBubbleSegmentation& net() {
    static const SpeechBubbleSegmentation loaded = [] {
      auto store = WeightStore::from_safetensors_bytes(
          ml::testing::encode_safetensors(testing::segmenter_weights(kSmall, 5)), DType::f32, ComputeDevice::cpu());
      auto built = SpeechBubbleSegmentation::load(store.value(), kSmall.multiples, kSmall.num_classes,
                                                  kSmall.num_masks, kSmall.num_prototypes, kSmall.reg_max);
      // gtest's fatal assertions need a function returning void, so a failed load ends the process
      // here instead.
      if (!built) std::abort();
      return std::move(*built);
    }();
    return loaded;
  }
};

TEST_F(SpeechBubbleSmallNetwork, OutputShapesAnchorsAndBatch) {
  at::NoGradGuard no_grad;
  struct Row {
    // Anchors are the cells of strides 8, 16 and 32 together: 640 × 480 gives 80 · 60 + 40 · 30 +
    // 20 · 15 = 6300. The non-square inputs catch height and width being swapped.
    std::int64_t h, w, anchors;
  } rows[] = {{640, 640, 8400}, {640, 480, 6300}, {64, 96, 96 + 24 + 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} × {}", row.h, row.w));
    auto out = net().forward(at::rand({1, 3, row.h, row.w}));
    ASSERT_TRUE(out) << out.error().to_string();
    // The channels are 4 box values, 2 classes and 4 mask coefficients, the same layout the
    // decoder tests build by hand.
    EXPECT_EQ(out->predictions.sizes(), (at::IntArrayRef{1, 4 + 2 + 4, row.anchors}));
    EXPECT_EQ(out->prototypes.sizes(), (at::IntArrayRef{1, 4, row.h / 4, row.w / 4}));
    // Scores already lie between 0 and 1 when they leave the network, so the decoder can compare
    // them with its thresholds directly.
    at::Tensor scores = out->predictions.narrow(1, 4, 2);
    EXPECT_GE(scores.min().item<float>(), 0.0f);
    EXPECT_LE(scores.max().item<float>(), 1.0f);
    EXPECT_GT(out->predictions.narrow(1, 2, 2).min().item<float>(), 0.0f);  // widths and heights
  }
  auto batch = net().forward(at::rand({2, 3, 64, 64}));
  // A batch of two comes back as an error value with the network's own message in its chain, not
  // as an exception.
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().to_string().find("failed to run the speech bubble segmentation network"), std::string::npos);
}

TEST_F(SpeechBubbleSmallNetwork, ForwardMatchesPyTorchAt128) {
  at::NoGradGuard no_grad;
  TempHfCache dir = TempHfCache::create().value();
  std::filesystem::create_directories(dir.cache_dir());
  const auto weights = dir.cache_dir() / "small.safetensors";
  // The weights go to a file because the reference runs in a separate Python process. Both sides
  // then start from the same numbers.
  ASSERT_TRUE(testing::write_segmenter_weights(weights, kSmall, 5));
  at::Tensor x = ml::testing::synthetic_tensor({"input", {1, 3, 128, 128}}, 9, 0.5f) + 0.5;
  TensorTrace trace;
  std::optional<SpeechBubbleSegmentationOutput> out;
  {
    // Maps are recorded only while this guard lives. The block ends it before the trace is read,
    // so nothing that runs later can add to it.
    TraceGuard guard(trace);
    auto run = net().forward(x);
    ASSERT_TRUE(run) << run.error().to_string();
    out = std::move(*run);
  }
  // On the CPU the maps stay channels-last through every block, the
  // prototypes' transposed convolution included.
  for (const char* name : {"model.9", "model.15", "model.21", "prototypes"})
    EXPECT_TRUE(trace.get(name).is_contiguous(at::MemoryFormat::ChannelsLast)) << name;
  // The skip comes after the memory layout checks, so those run on machines without PyTorch too.
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input = dir.cache_dir() / "input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("input", x)}));
  auto reference = ml::testing::run_reference("speech_bubble_ref.py", {weights.string(), input.string()},
                                              dir.cache_dir() / "reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "predictions", out->predictions);
  ml::testing::expect_close(*reference, "prototypes", out->prototypes);
  // The inner maps are compared as well as the outputs. When the outputs differ, the first block
  // in this list that differs shows where to look.
  for (const char* name : {"model.4", "model.6", "model.9", "model.15", "model.18", "model.21"})
    ml::testing::expect_close(*reference, name, trace.get(name));
}

// --- The segmenter from a model cache ---------------------------------------

// One cache per process: the full-size "m" weights (BF16 on disk) with an
// input of 64 pixels, so that a page costs milliseconds.
class SpeechBubbleSegmenterFromCache : public ::testing::Test {
 protected:
  // The cache is held through a pointer and stays until the process ends, so its files are there
  // for every test and for the shared segmenter, whatever order statics are destroyed in.
  static TempHfCache& cache() {
    static TempHfCache* made = [] {
      auto created = new TempHfCache(TempHfCache::create().value());
      auto config = testing::default_config(64);
      // Generated weights promise no confident scores. A threshold of 0 lets the detections
      // through, and the page test needs at least one balloon.
      config.default_confidence_threshold = 0.0f;
      if (!testing::add_synthetic_segmenter(*created, config, 3, DType::bf16)) std::abort();
      return created;
    }();
    return *made;
  }
  // Loaded once from the shared cache, on the CPU, and handed out as const, so no test can change
  // it for the next.
  static const SpeechBubbleSegmenter& segmenter() {
    static const SpeechBubbleSegmenter loaded =
        SpeechBubbleSegmenter::load(cached_hf_files(cache().cache_dir()), /*cpu_only=*/true).value();
    return loaded;
  }
};

Image test_page(std::uint32_t w, std::uint32_t h) {
  Image page = Image::zeros(w, h, PixelFormat::rgba8);
  // 37 is odd, so the bytes run through all 256 values before they repeat. The page depends on
  // nothing but its size, which lets a later call be compared with an earlier one.
  for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 37) % 256);
  return page;
}

TEST_F(SpeechBubbleSegmenterFromCache, LoadsInOrderAndSegmentsAPage) {
  std::vector<std::string> fetched;
  // Wraps the cache's file source and notes each name before passing the request on, which makes
  // the order of the loader's requests visible.
  ModelFileSource files = [&, cached = cached_hf_files(cache().cache_dir())](std::string_view repo,
                                                                            std::string_view name) {
    fetched.emplace_back(name);
    return cached(repo, name);
  };
  auto loaded = SpeechBubbleSegmenter::load(files, true);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The configuration has to come first, because the sizes the weights are checked against are
  // taken from it. The list also shows that nothing else is requested.
  EXPECT_EQ(fetched, (std::vector<std::string>{"config.json", "model.safetensors"}));
  // The file holds BF16, but on the CPU the network runs in 32-bit floats, so the type follows the
  // device and not the file.
  EXPECT_EQ(loaded->dtype(), DType::f32);
  EXPECT_EQ(loaded->config().input_size, 64u);

  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  // Debug level is opened for this one target and closed again right after the call, before the
  // first assertion: a failed ASSERT leaves the test at once and would otherwise leave the filter
  // changed for the tests that follow.
  log::set_filter("info,velumi_ml::speech_bubble_segmentation=debug");
  auto found = inference(segmenter(), test_page(90, 60));
  log::set_filter("info");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(std::pair(found->width, found->height), std::pair(90u, 60u));
  ASSERT_FALSE(found->instances.empty());
  for (std::size_t i = 0; i < found->instances.size(); ++i) {
    const BubbleInstance& b = found->instances[i];
    EXPECT_EQ(b.class_name, "bubble");
    EXPECT_LE(b.x + b.width, 90u);
    EXPECT_LE(b.y + b.height, 60u);
    ASSERT_EQ(b.mask.size(), std::size_t(b.width) * b.height);
    // The area counts the pixels set to 255. With the next check, which adds the zeros, it follows
    // that a mask holds no value other than 0 and 255.
    EXPECT_EQ(b.area, std::ranges::count(b.mask, 255));
    EXPECT_EQ(std::ranges::count(b.mask, 0) + b.area, b.mask.size());
    if (i > 0) {
      // Balloons arrive by falling score; equal scores are allowed.
      EXPECT_GE(found->instances[i - 1].score, b.score);
    }
  }

  std::vector<std::string> messages;
  const log::Record* timings = nullptr;
  // The records are kept in a local variable because `timings` points into them until the end of
  // the checks.
  const auto records = capture->records();
  for (const auto& record : records)
    if (record.target == kLogTarget) {
      messages.push_back(record.message);
      if (record.message == "speech bubble segmentation timings") timings = &record;
    }
  // The timings event is written while the work is still running. The two spans report when they
  // close, the inner one before the outer one that called it.
  EXPECT_EQ(messages, (std::vector<std::string>{"speech bubble segmentation timings", "inference_with_thresholds",
                                                "inference"}));
  ASSERT_NE(timings, nullptr);
  EXPECT_EQ(timings->level, log::Level::info);
  std::vector<std::string> keys;
  for (const auto& field : timings->fields) keys.push_back(field.key);
  // The order of the keys is fixed here, and the checks below, like those for empty pages, read
  // the fields by position: 2 and 3 are the resized size and 4 is the number of detections.
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "resized_width", "resized_height", "detections",
                                            "preprocess_ms", "forward_ms", "postprocess_ms", "total_ms"}));
  EXPECT_EQ(timings->fields[2].value, "64");
  // The 90 × 60 page is scaled by 64 / 90, so its height becomes 42.67, rounded to 43.
  EXPECT_EQ(timings->fields[3].value, "43");
  EXPECT_EQ(timings->fields[4].value, std::to_string(found->instances.size()));

  // The defaults of the configuration are the thresholds of `inference`.
  auto explicit_thresholds = inference_with_thresholds(segmenter(), test_page(90, 60), 0.0f, 0.45f);
  ASSERT_TRUE(explicit_thresholds);
  EXPECT_EQ(explicit_thresholds->instances, found->instances);
  // Scores do not exceed 1, so this threshold drops every detection and the result is empty, not
  // an error.
  auto strict = inference_with_thresholds(segmenter(), test_page(90, 60), 1.01f, 0.45f);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->instances.empty());
}

TEST_F(SpeechBubbleSegmenterFromCache, OnACudaDeviceTheNetworkRunsInBf16) {
  // The simulated device takes the decisions made for CUDA, so the choice of type can be tested
  // without a graphics card.
  auto loaded = SpeechBubbleSegmenter::load_on(cached_hf_files(cache().cache_dir()), ComputeDevice::simulated_cuda());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->dtype(), DType::bf16);
  EXPECT_EQ(loaded->network().m0.conv.weight.scalar_type(), at::kBFloat16);
  // Predictions and prototypes come back to 32-bit floats for decoding.
  auto found = inference(*loaded, test_page(90, 60));
  // The call succeeds only if the page is prepared in the network's BF16 as well, since its
  // convolutions need input and weights of one type.
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(std::pair(found->width, found->height), std::pair(90u, 60u));
  EXPECT_FALSE(found->instances.empty());
}

TEST_F(SpeechBubbleSegmenterFromCache, APageWithoutPixelsHasNoBalloonsAndRunsNoNetwork) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard sink(capture);
  TensorTrace trace;
  TraceGuard guard(trace);
  // One page lacks only the width and the other only the height. Either is enough to count as
  // empty, and the result still reports the size as given.
  for (const Image& page : {Image{0, 5, PixelFormat::rgb8, {}}, Image{7, 0, PixelFormat::rgba8, {}}}) {
    auto found = inference(segmenter(), page);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->instances.empty());
    EXPECT_EQ(std::pair(found->width, found->height), std::pair(page.width, page.height));
  }
  // A forward pass under a guard leaves its maps in the trace, as the PyTorch comparison shows, so
  // an empty trace means that the network did not run.
  EXPECT_TRUE(trace.names().empty());
  std::size_t events = 0;
  for (const auto& record : capture->records())
    if (record.message == "speech bubble segmentation timings") {
      ++events;
      // Field 4 is the number of detections. An empty page still writes its timings event, so
      // every call appears in the log exactly once.
      EXPECT_EQ(record.fields[4].value, "0");
    }
  EXPECT_EQ(events, 2u);
}

TEST(SpeechBubbleSegmenterLoading, ErrorChains) {
  // A format string filled in at run time, with the file name needed twice: once for the failed
  // download and once for the cache's own message that caused it.
  const std::string download = "failed to download {} from brightfen/speech-bubble-segmentation: HF model file "
                               "`brightfen/speech-bubble-segmentation/{}` is not in the local cache";
  auto load = [](const TempHfCache& cache) { return SpeechBubbleSegmenter::load(cached_hf_files(cache.cache_dir()), true); };
  // Returns the path at which the cache stored the file, because the parse errors quote it.
  auto add_config = [](TempHfCache& cache, const std::string& text) {
    return cache.add_file(kRepository, kConfigFile, std::vector<std::uint8_t>(text.begin(), text.end())).value();
  };
  // Small weights: any load of variant "m" fails at the stem.
  const auto small = ml::testing::encode_safetensors(testing::segmenter_weights(kSmall, 1));
  {
    // The same cache is tried twice. While it is empty the configuration is what is missing; once
    // that is added, the loader gets one step further and misses the weights.
    TempHfCache empty = TempHfCache::create().value();
    EXPECT_EQ(load(empty).error().to_string(), fmt::format(fmt::runtime(download), "config.json", "config.json"));
    add_config(empty, testing::config_json(testing::default_config()));
    EXPECT_EQ(load(empty).error().to_string(),
              fmt::format(fmt::runtime(download), "model.safetensors", "model.safetensors"));
  }
  // Starts from a valid configuration and changes one thing, so the error can only come from that
  // change.
  auto config_with = [](auto change) {
    auto c = testing::default_config();
    change(c);
    return testing::config_json(c);
  };
  struct Row {
    std::string config;
    std::string message;  // "{}" is the configuration file's path
  };
  // The rows follow the loader's steps: broken JSON, a missing field, values that are refused, and
  // at last a valid configuration whose first tensor does not fit, 8 channels in the small file
  // against 48. Both JSON texts are 27 characters long, hence the same column in the first two
  // messages.
  const Row rows[] = {
      {R"({"model_type":"yolov8-seg",)", "failed to parse {0}: failed to parse {0}: EOF while parsing a value at line 1 column 27"},
      {R"({"model_type":"yolov8-seg"})", "failed to parse {0}: failed to parse {0}: missing field `variant` at line 1 column 27"},
      {config_with([](auto& c) { c.variant = "n"; }), "unsupported YOLOv8 segmentation variant n"},
      {config_with([](auto& c) { c.input_size = 100; }), "invalid input_size 100"},
      {testing::config_json(testing::default_config()),
       "shape mismatch for tensor `model.0.conv.weight`: expected [48, 3, 3, 3], got [8, 3, 3, 3]"},
  };
  for (const Row& row : rows) {
    TempHfCache cache = TempHfCache::create().value();
    const auto path = add_config(cache, row.config);
    // The weights are present in every row, so a missing file cannot hide the error under test.
    ASSERT_TRUE(cache.add_file(kRepository, kWeightsFile, small));
    auto loaded = load(cache);
    ASSERT_FALSE(loaded) << row.config;
    // Messages without a placeholder simply ignore the path argument, so one comparison serves all
    // rows.
    EXPECT_EQ(loaded.error().to_string(), fmt::format(fmt::runtime(row.message), path.string())) << row.config;
  }
}

}  // namespace
}  // namespace velumi::ml::speech_bubble_segmentation
