// The anime-text YOLO12 network: the five sizes and what they derive, the
// module tree of each size learnt through the recording store, the blocks
// (convolution, CSP, area attention) on hand-made weights, the forward
// pass's shapes and failures, and comparisons with a PyTorch reference of
// the whole size-n network at 256² and of one residual A2C2f block.

#include <functional>
#include <map>
#include <optional>

#include <ATen/ATen.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/tests/missing_environment.h"
#include "ml/anime_text/area_attention.h"
#include "ml/anime_text/blocks.h"
#include "ml/anime_text/network.h"
#include "ml/anime_text/size.h"
#include "ml/anime_text/testing/synthetic_anime_text.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/trace.h"
#include "ml/common/weights/weight_store.h"
#include "ml/tests/support/edited_weights.h"
#include "ml/tests/support/torch_reference.h"

namespace velumi::ml::anime_text {
namespace {

using ml::testing::NamedShape;
using ml::testing::TempHfCache;
using Size = AnimeTextYoloSize;

// An empty result means the name was never requested, so a table row can hold std::nullopt to
// check that a tensor is absent. If a name occurs twice, the first entry wins.
std::optional<Shape> shape_of(const std::vector<NamedShape>& specs, std::string_view name) {
  for (const NamedShape& spec : specs)
    if (spec.name == name) return spec.shape;
  return std::nullopt;
}

// The position counts requests in load order. An absent name gives -1, which would compare as
// earlier than everything, so a caller that checks order should first check that the index is not
// negative.
std::ptrdiff_t index_of(const std::vector<NamedShape>& specs, std::string_view name) {
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].name == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// A store answering every request with seeded synthetic values.
WeightStore synthetic_store(std::uint64_t seed = 1) {
  return WeightStore(std::make_shared<ml::testing::RecordingWeights>(seed), DType::f32, ComputeDevice::cpu());
}

// Pins the derived numbers of each size as literals, so a change to the scaling rules shows up
// here before it turns into wrong tensor shapes further down.
TEST(AnimeTextYoloSizes, EachSizeDerivesItsWidthsRepeatsAndFlags) {
  struct Row {
    Size size;
    std::string_view letter, file;
    // The rows fill this struct by position, so reordering the fields of AnimeTextYoloDims changes
    // the meaning of each row without necessarily failing to compile.
    AnimeTextYoloDims dims;
  };
  const Row rows[] = {
      {Size::n, "n", "yolo12n_animetext.safetensors", {0.5, 0.25, 16, 32, 64, 128, 256, 1, 2, 1, false, false, 2.0}},
      {Size::s, "s", "yolo12s_animetext.safetensors", {0.5, 0.5, 32, 64, 128, 256, 512, 1, 2, 1, false, false, 2.0}},
      {Size::m, "m", "yolo12m_animetext.safetensors", {0.5, 1.0, 64, 128, 256, 512, 512, 1, 2, 1, true, false, 2.0}},
      {Size::l, "l", "yolo12l_animetext.safetensors", {1.0, 1.0, 64, 128, 256, 512, 512, 2, 4, 2, true, true, 1.2}},
      {Size::x, "x", "yolo12x_animetext.safetensors", {1.0, 1.5, 96, 192, 384, 768, 768, 2, 4, 2, true, true, 1.2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.letter);
    EXPECT_EQ(size_letter(row.size), row.letter);
    EXPECT_EQ(weight_file_name(row.size), row.file);
    EXPECT_EQ(anime_text_dims(row.size), row.dims);
  }
  // The deepest width is the cap, not c(1024).
  EXPECT_EQ(scaled_channels(1024, 1.5), 1536u);
  // A negative width ends at 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(scaled_channels(-8, 1.0), 0u);
  EXPECT_EQ(scaled_channels(1, 0.25), 8u);  // the ceiling of 1/32 cells of 8
}

// Nothing is computed here: the shapes are those the loader asks its store for, so the table
// checks the module tree and the names together.
TEST(AnimeTextYoloTree, ShapesOfEverySize) {
  struct Row {
    Size size;
    std::string_view name;
    std::optional<Shape> shape;  // none: never asked for
  };
  // Kernels are written as output channels, input channels per group, height, width. A 1 in second
  // place on a wider layer therefore marks a depthwise convolution, as in attn.pe with {64, 1, 7,
  // 7}. The MLP widths are the attention width times the ratio, cut down to a whole number: 64 ·
  // 2.0 = 128 for n, 256 · 1.2 = 307.2 gives 307 for l, and 384 · 1.2 = 460.8 gives 460 for x.
  const Row rows[] = {
      {Size::n, "model.0.conv.weight", Shape{16, 3, 3, 3}},
      {Size::n, "model.7.conv.weight", Shape{256, 128, 3, 3}},
      // Layer 6: two inner elements, each a pair of attention blocks of 2 heads.
      {Size::n, "model.6.m.0.0.attn.qkv.conv.weight", Shape{192, 64, 1, 1}},
      {Size::n, "model.6.m.0.1.attn.pe.conv.weight", Shape{64, 1, 7, 7}},
      {Size::n, "model.6.m.1.1.attn.pe.bn.running_var", Shape{64}},
      {Size::n, "model.6.m.1.0.mlp.0.conv.weight", Shape{128, 64, 1, 1}},
      {Size::n, "model.6.m.2.0.attn.qkv.conv.weight", std::nullopt},
      {Size::n, "model.6.cv2.conv.weight", Shape{128, 192, 1, 1}},
      // Layers 2 and 4 of n and s hold bottlenecks, of m, l and x C3k blocks.
      {Size::n, "model.2.m.0.cv1.conv.weight", Shape{8, 16, 3, 3}},
      {Size::n, "model.2.m.0.cv3.conv.weight", std::nullopt},
      {Size::s, "model.4.m.0.cv2.conv.weight", Shape{64, 32, 3, 3}},
      {Size::x, "model.2.m.0.cv3.conv.weight", Shape{96, 96, 1, 1}},
      {Size::x, "model.2.m.0.m.1.cv2.conv.weight", Shape{48, 48, 3, 3}},
      {Size::l, "model.2.m.1.m.0.cv1.conv.weight", Shape{32, 32, 3, 3}},
      {Size::x, "model.7.conv.weight", Shape{768, 768, 3, 3}},  // c(512) = cap = 768
      {Size::x, "model.8.cv2.conv.weight", Shape{768, 5 * 384, 1, 1}},
      // The neck's attention-free A2C2f blocks hold one C3k per repeat.
      {Size::n, "model.11.cv1.conv.weight", Shape{64, 384, 1, 1}},
      {Size::n, "model.11.m.0.cv3.conv.weight", Shape{64, 64, 1, 1}},
      {Size::l, "model.14.m.1.m.1.cv2.conv.weight", Shape{64, 64, 3, 3}},
      {Size::n, "model.20.cv1.conv.weight", Shape{256, 384, 1, 1}},
      {Size::n, "model.20.m.0.cv1.conv.weight", Shape{64, 128, 1, 1}},
      // The residual scale and the narrower MLP of l and x.
      {Size::n, "model.6.gamma", std::nullopt},
      {Size::m, "model.8.gamma", std::nullopt},
      {Size::l, "model.6.gamma", Shape{512}},
      {Size::x, "model.8.gamma", Shape{768}},
      {Size::l, "model.6.m.0.0.mlp.0.conv.weight", Shape{307, 256, 1, 1}},
      {Size::l, "model.8.m.3.1.mlp.1.conv.weight", Shape{256, 307, 1, 1}},
      {Size::x, "model.6.m.0.0.mlp.0.conv.weight", Shape{460, 384, 1, 1}},
      {Size::x, "model.8.m.0.0.attn.qkv.conv.weight", Shape{3 * 384, 384, 1, 1}},
      // Head: box branches 64 wide up to l, 96 for x; class branches c(256).
      {Size::n, "model.21.dfl.conv.weight", Shape{1, 16, 1, 1}},
      {Size::n, "model.21.cv2.0.0.conv.weight", Shape{64, 64, 3, 3}},
      {Size::l, "model.21.cv2.2.1.conv.weight", Shape{64, 64, 3, 3}},
      {Size::x, "model.21.cv2.0.0.conv.weight", Shape{96, 384, 3, 3}},
      {Size::x, "model.21.cv2.1.2.weight", Shape{64, 96, 1, 1}},
      {Size::n, "model.21.cv3.1.0.0.conv.weight", Shape{128, 1, 3, 3}},
      {Size::n, "model.21.cv3.1.0.1.conv.weight", Shape{64, 128, 1, 1}},
      {Size::n, "model.21.cv3.2.1.0.conv.weight", Shape{64, 1, 3, 3}},
      {Size::n, "model.21.cv3.2.2.weight", Shape{1, 64, 1, 1}},
      {Size::n, "model.21.cv3.2.2.bias", Shape{1}},
      {Size::n, "model.21.cv2.0.2.bias", Shape{64}},
      {Size::n, "model.21.cv2.0.2.conv.weight", std::nullopt},
  };
  // Keeps one recorded list per size, since many rows share a size and each recording runs a whole
  // load.
  std::map<Size, std::vector<NamedShape>> specs;
  for (const Row& row : rows) {
    if (!specs.contains(row.size)) specs[row.size] = testing::anime_text_weight_specs(row.size);
    // Both sides are optionals, so a row with std::nullopt passes only if the name was never
    // requested, and a row with a shape fails if the tensor is missing.
    EXPECT_EQ(shape_of(specs[row.size], row.name), row.shape) << size_letter(row.size) << " " << row.name;
  }
  // 150 classes widen the class branches to max(c(256), 100).
  const auto many = testing::anime_text_weight_specs(Size::n, 150);
  EXPECT_EQ(shape_of(many, "model.21.cv3.0.0.1.conv.weight"), (Shape{100, 64, 1, 1}));
  EXPECT_EQ(shape_of(many, "model.21.cv3.2.2.weight"), (Shape{150, 100, 1, 1}));
  // Size x already has class branches 384 wide, above the 100 that 150 classes call for, so the
  // class count leaves their width alone.
  EXPECT_EQ(shape_of(testing::anime_text_weight_specs(Size::x, 150), "model.21.cv3.0.0.1.conv.weight"),
            (Shape{384, 384, 1, 1}));
}

// The order of requests decides which tensor an error names when a file has several wrong ones, so
// it is fixed here as part of the loader's behaviour.
TEST(AnimeTextYoloTree, LoadOrder) {
  const auto n = testing::anime_text_weight_specs(Size::n);
  EXPECT_EQ(n.front(), (NamedShape{"model.0.conv.weight", {16, 3, 3, 3}}));
  EXPECT_EQ(n.back(), (NamedShape{"model.21.cv3.2.2.bias", {1}}));
  // Each pair: the first is asked for before the second.
  const std::pair<std::string_view, std::string_view> before[] = {
      {"model.0.conv.weight", "model.0.bn.weight"},
      {"model.2.m.0.cv1.conv.weight", "model.2.cv1.conv.weight"},  // inner blocks first
      {"model.6.m.1.1.mlp.1.bn.running_var", "model.6.cv1.conv.weight"},
      {"model.8.cv2.bn.running_var", "model.11.cv1.conv.weight"},
      {"model.14.cv2.conv.weight", "model.15.conv.weight"},
      {"model.18.conv.weight", "model.20.m.0.cv1.conv.weight"},
      {"model.20.cv2.conv.weight", "model.21.dfl.conv.weight"},
      {"model.21.dfl.conv.weight", "model.21.cv2.0.0.conv.weight"},
      {"model.21.cv2.2.2.bias", "model.21.cv3.0.0.0.conv.weight"},
      {"model.11.m.0.m.1.cv2.bn.running_var", "model.11.m.0.cv1.conv.weight"},  // a C3k's bottlenecks first
  };
  for (const auto& [first, second] : before) {
    // Both indices are checked before they are compared: a misspelt first name would give -1 and
    // pass as being earlier.
    const auto a = index_of(n, first), b = index_of(n, second);
    ASSERT_GE(a, 0) << first;
    ASSERT_GE(b, 0) << second;
    EXPECT_LT(a, b) << first << " before " << second;
  }
  // Size n has no residual scale, so the place of gamma, ahead of the block's inner elements, is
  // checked on l.
  const auto l = testing::anime_text_weight_specs(Size::l);
  EXPECT_LT(index_of(l, "model.6.gamma"), index_of(l, "model.6.m.0.0.attn.qkv.conv.weight"));
}

// Every tensor of `specs` as zeros, plus `extra`.
WeightStore zero_file(const std::vector<NamedShape>& specs, const std::vector<NamedShape>& extra = {}) {
  // Zeros are enough because the test using this store looks at names, shapes and load errors and
  // never runs the network.
  std::vector<ml::testing::TensorBytes> tensors;
  for (const auto* list : {&specs, &extra})
    for (const NamedShape& spec : *list) tensors.push_back(ml::testing::tensor_bytes(spec.name, at::zeros(spec.shape)));
  // The tensors pass through the safetensors encoding and are read back from memory, so the loader
  // meets a parsed file rather than a store that answers any request.
  return WeightStore::from_safetensors_bytes(ml::testing::encode_safetensors(tensors), DType::f32, ComputeDevice::cpu())
      .value();
}

// Loading stops at the first tensor that does not fit, and its error must reach the caller
// unchanged through all the nested block loads.
TEST(AnimeTextYoloTree, WrongFilesFailAtTheFirstDifferingTensor) {
  // An s file given as m fails on the stem's kernel.
  auto s_as_m = AnimeTextYolo::load(zero_file(testing::anime_text_weight_specs(Size::s)), Size::m, 1);
  ASSERT_FALSE(s_as_m);
  // The first shape is the one size m wants and the second the one found in the file: the stem has
  // 64 output channels for m and 32 for s.
  EXPECT_EQ(s_as_m.error().to_string(), shape_mismatch_error("model.0.conv.weight", Shape{64, 3, 3, 3},
                                                             Shape{32, 3, 3, 3}).to_string());
  // An extra "gamma" in an n file is never read.
  auto with_gamma = AnimeTextYolo::load(
      zero_file(testing::anime_text_weight_specs(Size::n), {{"model.6.gamma", {128}}}), Size::n, 1);
  ASSERT_TRUE(with_gamma) << with_gamma.error().to_string();
  // Whether a block has a residual scale follows from the size and not from what the file happens
  // to hold, so gamma stays empty.
  EXPECT_FALSE(with_gamma->m6.gamma);
  // A missing tensor comes back as the store said it.
  for (const char* name : {"model.21.cv3.2.2.bias", "model.8.gamma", "model.20.m.1.m.0.cv2.bn.weight"}) {
    // This store withholds just the named tensor. Size l is needed because a size without the
    // residual scale never asks for model.8.gamma, and its absence would then go unnoticed.
    auto missing = AnimeTextYolo::load(
        WeightStore(std::make_shared<ml::testing::EditedWeights>(name), DType::f32, ComputeDevice::cpu()), Size::l, 1);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().to_string(), missing_tensor_error(name).to_string());
  }
}

// --- Blocks -----------------------------------------------------------------

TEST(AnimeTextBlocks, ConvFoldsItsNormAndAppliesSiluOnlyWhenAsked) {
  at::NoGradGuard no_grad;
  // 3 × 3 kernel of ones; bn: (y − 0) / √(0.999 + 0.001) · 1 − 2.
  std::vector<ml::testing::TensorBytes> tensors = {
      ml::testing::tensor_bytes("c.conv.weight", at::ones({1, 1, 3, 3})),
      ml::testing::tensor_bytes("c.bn.weight", at::ones({1})),
      ml::testing::tensor_bytes("c.bn.bias", at::full({1}, -2.0f)),
      ml::testing::tensor_bytes("c.bn.running_mean", at::zeros({1})),
      ml::testing::tensor_bytes("c.bn.running_var", at::full({1}, 0.999f)),
  };
  auto store = WeightStore::from_safetensors_bytes(ml::testing::encode_safetensors(tensors), DType::f32,
                                                   ComputeDevice::cpu());
  ASSERT_TRUE(store);
  // With a constant input every pixel away from the border sees the same nine values. At the
  // border the zero padding lowers the sum: a corner sees four ones and gives 4 · 0.125 − 2 =
  // −1.5.
  const at::Tensor x = at::full({1, 1, 64, 64}, 0.125f);
  struct Row {
    std::int64_t stride;
    bool act;
    std::int64_t side;
    float centre;  // an inner pixel: 9 · 0.125 − 2 = −0.875
  };
  const float linear = -0.875f;
  // SiLU is x / (1 + e^−x), so −0.875 becomes about −0.257. Stride 2 with padding 1 halves the
  // side: (64 + 2 − 3) / 2, rounded down, plus 1 is 32.
  const Row rows[] = {{1, false, 64, linear}, {2, false, 32, linear}, {1, true, 64, linear / (1.0f + std::exp(-linear))}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("stride {} act {}", row.stride, row.act));
    auto conv = Conv::load(store->at("c"), 1, 1, 3, row.stride, false, 1, row.act);
    ASSERT_TRUE(conv) << conv.error().to_string();
    EXPECT_EQ(conv->conv.settings.padding, 1);
    const at::Tensor y = conv->forward(x);
    EXPECT_EQ(y.sizes(), (at::IntArrayRef{1, 1, row.side, row.side}));
    // Output pixel (5, 5) lies clear of the padded border for both strides; at stride 2 its kernel
    // is centred on input pixel (10, 10).
    EXPECT_NEAR(y[0][0][5][5].item<float>(), row.centre, 1e-6);
  }
  // Only the positional convolution pads by 3 whatever its kernel.
  auto recorded = synthetic_store();
  EXPECT_EQ(Conv::load(recorded, 8, 8, 7, 1, true, 8, false)->conv.settings.padding, 3);
  EXPECT_EQ(Conv::load(recorded, 8, 8, 1, 1, false)->conv.settings.padding, 0);
}

TEST(AnimeTextBlocks, ConcatenationWidthsAndResiduals) {
  struct Row {
    const char* what;
    // Takes any block's load as a function of the store and drops the block it builds, because
    // only the requests made on the way are of interest.
    std::function<Result<void>(const WeightStore&)> load;
    Shape cv2;
  };
  // The input width of cv2 shows how many pieces the block joins. A C3k2 joins the two halves of
  // its first convolution and one output per inner block: with 64 outputs and expansion 0.5 each
  // piece is 32 wide, so two blocks give (2 + 2) · 32 = 128. An A2C2f keeps its first convolution
  // whole, so two repeats at 32 give (1 + 2) · 32 = 96.
  const Row rows[] = {
      {"C3k2 with two bottlenecks reads 4c", [](const WeightStore& w) -> Result<void> {
         VELUMI_TRY(C3k2::load(w, 32, 64, 2, {.expansion = 0.5}));
         return {};
       }, {64, 4 * 32, 1, 1}},
      {"C3k2 with three C3k blocks reads 5c", [](const WeightStore& w) -> Result<void> {
         VELUMI_TRY(C3k2::load(w, 32, 64, 3, {.expansion = 0.25, .c3k = true}));
         return {};
       }, {64, 5 * 16, 1, 1}},
      {"A2C2f without attention reads 3c_", [](const WeightStore& w) -> Result<void> {
         VELUMI_TRY(A2C2f::load(w, 96, 64, 2, {.attention = false}));
         return {};
       }, {64, 3 * 32, 1, 1}},
      {"A2C2f with attention reads (1 + n)c_", [](const WeightStore& w) -> Result<void> {
         VELUMI_TRY(A2C2f::load(w, 128, 128, 1, {.attention = true, .area = 4}));
         return {};
       }, {128, 2 * 64, 1, 1}},
  };
  for (const Row& row : rows) {
    const auto specs = ml::testing::weight_specs_of(row.load);
    EXPECT_EQ(shape_of(specs, "cv2.conv.weight"), row.cv2) << row.what;
  }

  // A bottleneck adds its input only with the shortcut and equal widths.
  const std::tuple<std::int64_t, std::int64_t, bool, bool> bottlenecks[] = {
      {16, 16, true, true}, {8, 16, true, false}, {16, 16, false, false}};
  // The 8 to 16 case asks for the shortcut but must not add, since tensors of unequal channel
  // counts cannot be summed as a residual.
  for (const auto& [c1, c2, shortcut, adds] : bottlenecks)
    EXPECT_EQ(Bottleneck::load(synthetic_store(), c1, c2, shortcut, 1, 3, 0.5)->add, adds) << c1 << " " << c2;
  at::NoGradGuard no_grad;
  auto plain = Bottleneck::load(synthetic_store(2), 16, 16, false, 1, 3, 0.5).value();
  // The copy carries the same weights, so the flag is the only difference and the two outputs must
  // differ by exactly the input.
  auto residual = plain;
  residual.add = true;
  const at::Tensor x = at::rand({1, 16, 8, 8});
  EXPECT_TRUE(at::allclose(residual.forward(x), plain.forward(x) + x));
}

TEST(AnimeTextAreaAttention, AreasAreBandsOfRowsThatNeverSeeEachOther) {
  at::NoGradGuard no_grad;
  // Layer 6 of size n: dim 64, two heads, four areas over a 40 × 40 map.
  const A2C2f block = A2C2f::load(synthetic_store(3), 128, 128, 1, {.attention = true, .area = 4}).value();
  // The reference points into the block, which has to outlive it. std::get throws if the element
  // is not an attention pair, so a block built without attention fails here.
  const AreaAttention& attn = std::get<A2C2f::AreaPair>(block.m[0]).first.attn;
  EXPECT_EQ(std::tuple(attn.area, attn.heads, attn.head_dim), std::tuple(4, 2, 32));
  at::Tensor x = at::rand({1, 64, 40, 40});
  at::Tensor changed = x.clone();
  // The 1600 positions split into four areas of 400, which is 10 rows of 40. narrow returns a
  // view, so filling it in place rewrites exactly the first area, and the clone keeps x as it was.
  changed.narrow(2, 0, 10).uniform_(-3.0, 3.0);
  // The bands are checked on attend's first result, before the 7 × 7 positional convolution comes
  // in: its kernel reaches three rows past a band's edge and would carry the change across.
  const auto [o, v] = attn.attend(x);
  const auto [o2, v2] = attn.attend(changed);
  EXPECT_EQ(o.sizes(), (at::IntArrayRef{1, 64, 40, 40}));
  EXPECT_TRUE(at::allclose(o.narrow(2, 10, 30), o2.narrow(2, 10, 30), 0, 1e-6));
  // The changed band has to differ clearly; otherwise the equality of the other rows would prove
  // nothing.
  EXPECT_FALSE(at::allclose(o.narrow(2, 0, 10), o2.narrow(2, 0, 10), 0, 1e-3));
  // With one area every position sees every other.
  AreaAttention global = attn;
  // A copy with the same weights and one area shows that the separation comes from the area count
  // and not from the weights.
  global.area = 1;
  EXPECT_FALSE(at::allclose(global.attend(x).first.narrow(2, 10, 30), global.attend(changed).first.narrow(2, 10, 30),
                            0, 1e-3));
  // 25 × 25 = 625 positions cannot be cut into four areas.
  EXPECT_ANY_THROW(attn.attend(at::rand({1, 64, 25, 25})));
}

// --- Forward pass -----------------------------------------------------------

const AnimeTextYolo& full_size_n() {
  // Built once on first use and shared by the forward tests, which only read it.
  static const AnimeTextYolo loaded = [] {
    // Seed 5 must stay the same as in the PyTorch comparison, which writes its weight file with
    // that seed and runs this network against it.
    auto store = WeightStore::from_safetensors_bytes(
        ml::testing::encode_safetensors(testing::anime_text_weights(Size::n, 5)), DType::f32, ComputeDevice::cpu());
    auto built = AnimeTextYolo::load(store.value(), Size::n, 1);
    // The fatal gtest assertions need a function returning void, so a failed load ends the program
    // here instead.
    if (!built) std::abort();
    return std::move(*built);
  }();
  return loaded;
}

TEST(AnimeTextYoloForward, ShapesAnchorsAndInputsOutsideTheDesign) {
  at::NoGradGuard no_grad;
  struct Row {
    // The anchors are the cells of the maps at strides 8, 16 and 32. For 640 × 640 that is 80² +
    // 40² + 20² = 6400 + 1600 + 400 = 8400; for 320 × 640 it is 40 · 80 + 20 · 40 + 10 · 20 =
    // 4200.
    std::int64_t h, w, anchors;
  } rows[] = {{640, 640, 8400}, {320, 640, 4200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} × {}", row.h, row.w));
    auto out = full_size_n().forward(at::rand({1, 3, row.h, row.w}));
    ASSERT_TRUE(out) << out.error().to_string();
    // The 5 rows are four box numbers and one score for the single class; row 4 is the score.
    EXPECT_EQ(out->sizes(), (at::IntArrayRef{1, 5, row.anchors}));
    const at::Tensor scores = out->select(1, 4);
    EXPECT_GE(scores.min().item<float>(), 0.0f);
    EXPECT_LE(scores.max().item<float>(), 1.0f);
    EXPECT_GT(out->narrow(1, 2, 2).min().item<float>(), 0.0f);  // widths and heights
  }
  // A batch of two is refused even at a good size. A side of 600 shrinks to 75, 38 and 19, and
  // doubling 38 gives 76, which cannot be joined to 75. A side of 400 leaves layer 6 a 25 × 25
  // map, which does not divide into four areas. Where attend throws on such a map, forward has to
  // hand back an error.
  for (const Shape& shape : {Shape{2, 3, 640, 640}, Shape{1, 3, 600, 600}, Shape{1, 3, 400, 400}}) {
    auto out = full_size_n().forward(at::rand(shape));
    EXPECT_FALSE(out) << fmt::format("{}", fmt::join(shape, " × "));
  }
}

TEST(AnimeTextYoloForward, MatchesPyTorchAt256) {
  at::NoGradGuard no_grad;
  TempHfCache dir = TempHfCache::create().value();
  std::filesystem::create_directories(dir.cache_dir());
  const auto weights = dir.cache_dir() / "n.safetensors";
  ASSERT_TRUE(testing::write_anime_text_weights(weights, Size::n, 5));
  // 256 is a multiple of 32, so the maps are 32², 16² and 8², or 1344 anchors, and each attention
  // area of layer 6 is four rows of 16.
  const at::Tensor x = ml::testing::synthetic_tensor({"input", {1, 3, 256, 256}}, 9, 0.5f) + 0.5;
  TensorTrace trace;
  at::Tensor predictions;
  {
    // Layer outputs are recorded while this guard lives. The inner scope ends it right after the
    // forward pass, and the trace is declared outside so that it can still be read for the
    // comparison.
    TraceGuard guard(trace);
    auto run = full_size_n().forward(x);
    ASSERT_TRUE(run) << run.error().to_string();
    predictions = *run;
  }
  // The skip comes after our own forward pass, so a machine without PyTorch still checks that the
  // network runs at this size.
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input = dir.cache_dir() / "input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("input", x)}));
  auto reference = ml::testing::run_reference("anime_text_ref.py", {weights.string(), input.string()},
                                              dir.cache_dir() / "reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "predictions", predictions);
  // The layer outputs show where a difference begins: the earliest layer that disagrees is the
  // place to look, since later ones inherit its error.
  for (int layer : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 14, 17, 20}) {
    const std::string name = fmt::format("model.{}", layer);
    ml::testing::expect_close(*reference, name, trace.get(name));
  }
}

TEST(AnimeTextA2C2f, ResidualBlockWithNarrowMlpMatchesPyTorch) {
  at::NoGradGuard no_grad;
  // Residual scale and narrow MLP occur together only in the large sizes. Testing one block with
  // these settings covers that path without running a whole l or x network.
  const A2C2fSettings settings{.attention = true, .area = 4, .residual = true, .mlp_ratio = 1.2};
  // The same function serves the recording and the real load, so the file written from the
  // recorded names holds just what the block will ask for.
  auto load = [&](const WeightStore& w) { return A2C2f::load(w.at("block"), 128, 128, 1, settings); };
  const auto specs = ml::testing::weight_specs_of(load);
  EXPECT_EQ(shape_of(specs, "block.m.0.0.mlp.0.conv.weight"), (Shape{76, 64, 1, 1}));  // trunc(64 · 1.2)
  EXPECT_EQ(specs.front(), (NamedShape{"block.gamma", {128}}));
  TempHfCache dir = TempHfCache::create().value();
  std::filesystem::create_directories(dir.cache_dir());
  const auto weights = dir.cache_dir() / "block.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(weights, ml::testing::conditioned_weights(specs, 4)));
  auto store = WeightStore::open_safetensors(weights, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  const A2C2f block = load(*store).value();
  // Without this check a block that ignored its residual setting would be seen only in the
  // comparison, which is skipped where PyTorch is absent.
  ASSERT_TRUE(block.gamma);
  const at::Tensor x = ml::testing::synthetic_tensor({"input", {1, 128, 16, 16}}, 2, 1.0f);
  const at::Tensor ours = block.forward(x);
  if (!ml::testing::python_torch_available()) VELUMI_SKIP_MISSING_ENVIRONMENT() << ml::testing::kNoPythonTorch;
  const auto input = dir.cache_dir() / "input.safetensors";
  ASSERT_TRUE(ml::testing::write_safetensors(input, {ml::testing::tensor_bytes("input", x)}));
  auto reference = ml::testing::run_reference("anime_text_ref.py", {"--a2c2f", weights.string(), input.string(), "4"},
                                              dir.cache_dir() / "reference.safetensors");
  ASSERT_TRUE(reference);
  ml::testing::expect_close(*reference, "output", ours);
}

}  // namespace
}  // namespace velumi::ml::anime_text
