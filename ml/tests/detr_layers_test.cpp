// The shared detection-transformer layers: activation names, linear layers,
// the feed-forward block, multi-head self-attention and the MLP head, loaded
// through the recording store and checked against plain formulas.

#include <cmath>
#include <optional>
#include <set>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/detr/transformer_layers.h"
#include "ml/common/testing/recording_weights.h"

namespace velumi::ml {
namespace {

using testing::RecordingWeights;
using testing::WeightRequest;

// Synthetic tensors, except the names under the given prefixes, which are missing.
class WithoutPrefixes final : public WeightBackend {
 public:
  explicit WithoutPrefixes(std::set<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  // Agrees with fetch, so code that probes for a name first sees the same gaps as code that simply
  // reads it.
  bool contains(std::string_view name) const override { return !missing(name); }
  std::vector<std::string> names() const override { return {}; }
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override {
    // Uses the common missing-tensor error, so the tests can compare the message that load passes
    // on.
    if (missing(name)) return fail(missing_tensor_error(name));
    return inner_.fetch(name, expected);
  }

 private:
  // A prefix with its trailing dot, such as "attn.out_proj.", hides both the weight and the bias
  // of that layer and nothing with a longer layer name.
  bool missing(std::string_view name) const {
    for (const auto& p : prefixes_)
      if (name.starts_with(p)) return true;
    return false;
  }
  std::set<std::string> prefixes_;
  RecordingWeights inner_{3};
};

// The recording backend is not handed back, so tests that inspect the requests build their own
// store around a backend they keep.
WeightStore synthetic_store(std::uint64_t seed = 1) {
  return WeightStore(std::make_shared<RecordingWeights>(seed), DType::f32, ComputeDevice::cpu());
}

// Case is ignored, and "swish" is another name for SiLU. An absent or empty name means identity,
// not an error.
TEST(LayerActivation, NamesInAnyCase) {
  const std::vector<std::pair<std::optional<std::string_view>, LayerActivation>> accepted = {
      {"SiLU", LayerActivation::silu},     {"Swish", LayerActivation::silu},     {"silu", LayerActivation::silu},
      {"RELU", LayerActivation::relu},     {"gelu", LayerActivation::gelu},      {"Identity", LayerActivation::identity},
      {"NONE", LayerActivation::identity}, {"", LayerActivation::identity},      {std::nullopt, LayerActivation::identity},
  };
  for (const auto& [name, expected] : accepted) {
    auto parsed = parse_activation(name);
    ASSERT_TRUE(parsed) << name.value_or("(absent)") << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, expected) << name.value_or("(absent)");
  }
  for (std::string_view refused : {"relu6", "gelu_new", "GELU_New", "tanh"}) {
    auto parsed = parse_activation(refused);
    ASSERT_FALSE(parsed) << refused;
    std::string lower(refused);
    // tolower is undefined for negative char values, hence the cast to unsigned char. The error
    // message quotes the name in lower case, so "GELU_New" is reported as "gelu_new".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(parsed.error().to_string(), "unsupported activation: " + lower);
  }
}

TEST(LayerActivation, Formulas) {
  at::Tensor x = at::linspace(-4, 4, 33);
  // Identity hands back the same tensor, without a copy.
  EXPECT_TRUE(activate(LayerActivation::identity, x).is_same(x));
  EXPECT_TRUE(at::equal(activate(LayerActivation::relu, x), x.clamp_min(0)));
  // This is the tanh approximation of GELU. The exact form based on the error function would
  // differ by more than the tolerance of 1e-6.
  at::Tensor gelu_tanh = 0.5 * x * (1 + at::tanh(0.7978845608028654 * (x + 0.044715 * x.pow(3))));
  EXPECT_TRUE(at::allclose(activate(LayerActivation::gelu, x), gelu_tanh, 1e-6, 1e-6));
  EXPECT_TRUE(at::allclose(activate(LayerActivation::silu, x), x * at::sigmoid(x), 1e-6, 1e-6));
}

TEST(DetrSoftmax, ComputedInF32) {
  at::Tensor x = at::randn({3, 5, 7}) * 4;
  EXPECT_TRUE(at::equal(detr_softmax_f32(x), at::softmax(x, -1)));
  at::Tensor half = detr_softmax_f32(x.to(at::kBFloat16));
  EXPECT_EQ(half.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::allclose(half.to(at::kFloat).sum(-1), at::ones({3, 5}), 0, 2e-2));
  // The reference starts from the input already rounded to BF16, so what remains is the rounding
  // of the output. BF16 values just under 1 are 1/256 ≈ 0.0039 apart, which the tolerance of 4e-3
  // covers.
  EXPECT_TRUE(at::allclose(half.to(at::kFloat), at::softmax(x.to(at::kBFloat16).to(at::kFloat), -1), 0, 4e-3));
}

TEST(MultiHeadAttention, ScalingAndRefusedHeadCounts) {
  auto recording = std::make_shared<RecordingWeights>();
  const WeightStore store(recording, DType::f32, ComputeDevice::cpu());
  auto attention = MultiHeadAttention::load(store.at("attn"), 256, 8);
  ASSERT_TRUE(attention) << attention.error().to_string();
  EXPECT_EQ(attention->head_dim, 32);
  // The factor is 1/√32, from the width of one head and not from the hidden size.
  EXPECT_EQ(attention->scaling, 0.1767766952966369);
  const auto requests = recording->requests();
  // Four projections with a weight and a bias each, read in the order q, k, v, output.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0], (WeightRequest{"attn.q_proj.weight", Shape{256, 256}}));
  EXPECT_EQ(requests[5], (WeightRequest{"attn.v_proj.bias", Shape{256}}));
  EXPECT_EQ(requests[6], (WeightRequest{"attn.out_proj.weight", Shape{256, 256}}));

  // 7 leaves a remainder and 0 cannot be divided by. −8 divides 256 evenly, so a remainder check
  // alone would let it through.
  for (std::int64_t heads : {7, 0, -8}) {
    // Clears the requests of the successful load, so the emptiness check below covers this refusal
    // alone.
    recording->clear();
    auto refused = MultiHeadAttention::load(store.at("attn"), 256, heads);
    ASSERT_FALSE(refused) << heads;
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("hidden size 256 is not divisible by num_attention_heads {}", heads));
    EXPECT_TRUE(recording->requests().empty()) << "read tensors before refusing " << heads;
  }
}

TEST(MultiHeadAttention, OutputProjectionUnderEitherName) {
  // With out_proj hidden, load must fall back to o_proj and still succeed.
  auto only_o_proj = std::make_shared<WithoutPrefixes>(std::set<std::string>{"attn.out_proj."});
  auto loaded = MultiHeadAttention::load(WeightStore(only_o_proj, DType::f32, ComputeDevice::cpu()).at("attn"), 16, 2);
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  auto neither = std::make_shared<WithoutPrefixes>(std::set<std::string>{"attn.out_proj.", "attn.o_proj."});
  auto refused = MultiHeadAttention::load(WeightStore(neither, DType::f32, ComputeDevice::cpu()).at("attn"), 16, 2);
  ASSERT_FALSE(refused);
  // When both names are missing, the error is the one for the last name tried.
  EXPECT_EQ(refused.error().to_string(), missing_tensor_error("attn.o_proj.weight").to_string());

  EXPECT_EQ(load_linear_first_of(synthetic_store(), {}, 4, 4).error().to_string(), "no linear names provided");
}

// Rebuilds attention one image and one head at a time from the loaded projections, then compares
// it with the batched result.
TEST(MultiHeadAttention, EqualsPlainSoftmaxAttention) {
  at::NoGradGuard no_grad;
  constexpr std::int64_t d = 12, heads = 3, hd = 4, n = 5;
  auto attention = MultiHeadAttention::load(synthetic_store(), d, heads);
  ASSERT_TRUE(attention);
  at::Tensor hidden = at::randn({2, n, d});
  at::Tensor pos = at::randn({1, n, d});  // batch 1, broadcast to both images
  at::Tensor out = attention->forward(hidden, pos);
  ASSERT_EQ(out.sizes(), (at::IntArrayRef{2, n, d}));
  for (std::int64_t b = 0; b < 2; ++b) {
    // The position embedding is added to the input of queries and keys only; values come from the
    // plain hidden state.
    at::Tensor h = hidden[b], qk = h + pos[0];
    at::Tensor q = attention->q_proj.forward(qk), k = attention->k_proj.forward(qk), v = attention->v_proj.forward(h);
    std::vector<at::Tensor> per_head;
    for (std::int64_t i = 0; i < heads; ++i) {
      // Head i owns hd neighbouring columns: head 1 takes columns 4 to 7 of 12.
      auto cols = [&](const at::Tensor& t) { return t.narrow(1, i * hd, hd); };
      // The scores are divided by √4 = 2 before the softmax over the keys.
      at::Tensor weights = at::softmax(at::mm(cols(q), cols(k).t()) / std::sqrt(static_cast<double>(hd)), -1);
      per_head.push_back(at::mm(weights, cols(v)));
    }
    // Heads are joined in their original order, back to width 12, before the output projection
    // mixes them.
    at::Tensor expected = attention->out_proj.forward(at::cat(per_head, 1));
    EXPECT_TRUE(at::allclose(out[b], expected, 1e-5, 1e-5)) << b;
  }
  // Rank other than 3: the engine's error.
  EXPECT_THROW(attention->forward(hidden[0], pos[0]), std::exception);
}

TEST(FeedForward, LoadOrderAndForward) {
  auto recording = std::make_shared<RecordingWeights>(5);
  const WeightStore store(recording, DType::f32, ComputeDevice::cpu());
  auto ffn = FeedForward::load(store, 6, 10, "GELU");
  ASSERT_TRUE(ffn);
  EXPECT_EQ(ffn->activation, LayerActivation::gelu);
  // Weights are stored as [outputs, inputs], so the layer from 6 to 10 features has shape {10, 6}.
  EXPECT_EQ(recording->requests().front(), (WeightRequest{"fc1.weight", Shape{10, 6}}));
  EXPECT_EQ(recording->requests().back(), (WeightRequest{"fc2.bias", Shape{6}}));
  at::Tensor x = at::randn({2, 3, 6});
  at::Tensor expected = at::linear(at::gelu(at::linear(x, ffn->fc1.weight, *ffn->fc1.bias), "tanh"), ffn->fc2.weight,
                                   *ffn->fc2.bias);
  EXPECT_TRUE(at::allclose(ffn->forward(x), expected, 1e-6, 1e-6));

  // An unknown activation is reported after both linear layers were read.
  recording->clear();
  auto refused = FeedForward::load(store, 6, 10, "relu6");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unsupported activation: relu6");
  EXPECT_EQ(recording->requests().size(), 4u);
}

// The arguments after the store are input, hidden and output width, then the number of layers.
// Each layer requests its weight before its bias.
TEST(MlpHead, ReluBetweenLayersOnly) {
  auto recording = std::make_shared<RecordingWeights>();
  auto head = MlpHead::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()).at("enc_bbox_head"), 4, 8, 2, 3);
  ASSERT_TRUE(head);
  const std::vector<Shape> shapes = {{8, 4}, {8}, {8, 8}, {8}, {2, 8}, {2}};
  ASSERT_EQ(recording->requests().size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_EQ(*recording->requests()[i].shape, shapes[i]) << i;
  EXPECT_EQ(recording->requests()[4].name, "enc_bbox_head.layers.2.weight");

  // Identity-like layers: the ReLUs after layers 0 and 1 clip, layer 2 negates.
  head->layers[0] = {at::eye(8, 4), at::zeros({8})};
  head->layers[1] = {at::eye(8), at::zeros({8})};
  head->layers[2] = {-at::eye(2, 8), at::full({2}, -1.0f)};
  at::Tensor x = at::tensor({3.0f, -2.0f, 0.5f, 1.0f});
  // The input's first two values, 3 and −2, become 3 and 0 after the first ReLU. The last layer
  // gives −3 − 1 = −4 and 0 − 1 = −1. Without the inner ReLUs the second result would be 1, and a
  // ReLU on the output would turn both into 0.
  EXPECT_TRUE(at::equal(head->forward(x), at::tensor({-4.0f, -1.0f})));

  // A single layer goes straight from input to output width, so the hidden width of 99 appears in
  // no shape and no ReLU is applied.
  auto single = MlpHead::load(synthetic_store(), 4, 99, 3, 1);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->layers.size(), 1u);
  EXPECT_EQ(single->layers[0].weight.sizes(), (at::IntArrayRef{3, 4}));
  EXPECT_TRUE(at::equal(single->forward(x), at::linear(x, single->layers[0].weight, *single->layers[0].bias)));
  // A head without layers returns its input tensor itself.
  EXPECT_TRUE(MlpHead{}.forward(x).is_same(x));
}

}  // namespace
}  // namespace velumi::ml
