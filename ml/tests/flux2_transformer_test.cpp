// The diffusion transformer on tiny GGUF files written by the test: name
// prefixes, sizes and block counts read from the shapes, the loading errors
// in their order, and the forward against a naive reference computed here
// from the dequantised weights (unchunked attention, rotations in double).

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/layers/chunked_attention.h"
#include "ml/common/testing/gguf_writer.h"
#include "ml/common/testing/quant_blocks.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/trace.h"
#include "ml/flux2_klein/transformer.h"
#include "ml/flux2_klein/testing/tiny_transformer.h"
#include "ml/tests/support/gguf_fixture.h"

namespace velumi::ml::flux2_klein {
namespace {

using testing::bytes_of;
using testing::kF32;
using testing::model_tensors;
using testing::TinyModel;

// Tests describe a model with a TinyModel; load() turns it into tensors, writes them to a GGUF
// file and loads that file. Tests that need the tensors or the path afterwards call write() and
// the loader themselves.
class Flux2TransformerTest : public testing::GgufFileTest {
 protected:
  // The counter gives each file of a test its own name, so a test can hold two models, such as a
  // quantised one and its twin, without the second overwriting the first.
  std::filesystem::path write(const std::vector<testing::GgufTensorBytes>& tensors) {
    return write_file(fmt::format("transformer-{}.gguf", files_++), tensors);
  }
  Result<Flux2Transformer> load(const TinyModel& model, const ComputeDevice& device = ComputeDevice::cpu()) {
    return Flux2Transformer::load(write(model_tensors(model)), device);
  }
  int files_ = 0;
};

TEST_F(Flux2TransformerTest, PrefixesAndDetectedSizes) {
  for (std::string prefix : {"", "model.diffusion_model", "diffusion_model"}) {
    SCOPED_TRACE(prefix);
    auto transformer = load({.prefix = prefix});
    ASSERT_TRUE(transformer) << transformer.error().to_string();
    const Flux2Config& config = transformer->config();
    // Hidden size 64 over 2 heads gives a head dimension of 32, shared equally by the four axes: 8
    // each.
    EXPECT_EQ(config.axes_dim, (std::array<std::uint64_t, 4>{8, 8, 8, 8}));
    EXPECT_EQ(config.in_channels, 32u);
    EXPECT_EQ(config.context_in_dim, 48u);
    EXPECT_EQ(config.out_channels, 32u);
    EXPECT_EQ(config.hidden_size, 64u);
    EXPECT_EQ(config.num_heads, 2u);
    EXPECT_EQ(config.mlp_ratio, 2.0);
    EXPECT_EQ(config.theta, 2000u);
    EXPECT_EQ(transformer->double_blocks().size(), 1u);
    ASSERT_EQ(transformer->single_blocks().size(), 1u);
    EXPECT_EQ(transformer->single_blocks()[0].mlp_hidden, 128);
  }

  // Both unprefixed and prefixed names: the unprefixed ones are used.
  auto tensors = model_tensors({});
  // The prefixed set has 64 input channels against 32 in the unprefixed one, so in_channels below
  // shows which set was read.
  auto prefixed = model_tensors({.c_in = 64, .prefix = "model.diffusion_model"});
  tensors.insert(tensors.end(), prefixed.begin(), prefixed.end());
  auto both = Flux2Transformer::load(write(tensors), ComputeDevice::cpu());
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->config().in_channels, 32u);

  auto none = load({.prefix = "model.transformer"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "could not find Flux2 img_in.weight in GGUF");
}

TEST_F(Flux2TransformerTest, BlocksAreCountedUpToTheFirstGap) {
  // Index 5 is missing, so counting stops after blocks 0 to 4. Block 6 is left out of the model,
  // and the load still succeeds.
  auto gap = load({.double_indices = {0, 1, 2, 3, 4, 6}});
  ASSERT_TRUE(gap) << gap.error().to_string();
  EXPECT_EQ(gap->double_blocks().size(), 5u);

  auto no_single = load({.double_indices = {0, 1, 2, 3, 4}, .singles = 0});
  ASSERT_FALSE(no_single);
  EXPECT_EQ(no_single.error().to_string(), "could not detect Flux2 block counts in GGUF: double=5, single=0");
}

TEST_F(Flux2TransformerTest, HeadDimsGiveRotaryAxesOrErrors) {
  struct Case {
    std::int64_t h, d;
    std::array<std::uint64_t, 4> axes;
    std::string message;  // empty: loads
  };
  // Each axis takes d / 4 entries and rotates them in pairs, so d must be a multiple of 8: 100
  // would give axes of 25, which is odd. 100 does divide 200, so only that rule rejects it, while
  // 48 is a multiple of 8 but does not divide 64. The zero cases must end in a message, not in a
  // division by zero.
  const std::vector<Case> cases{
      {256, 128, {32, 32, 32, 32}, ""},
      {128, 64, {16, 16, 16, 16}, ""},
      {192, 96, {24, 24, 24, 24}, ""},
      {200, 100, {}, "Flux2 head dim must be divisible by 8, got 100"},
      {64, 48, {}, "invalid Flux2 head dim 48 for hidden size 64"},
      {64, 0, {}, "invalid Flux2 head dim 0 for hidden size 64"},
      {0, 8, {}, "invalid Flux2 hidden size 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("h {} d {}", c.h, c.d));
    auto transformer = load({.h = c.h, .d = c.d, .m = 32});
    if (c.message.empty()) {
      ASSERT_TRUE(transformer) << transformer.error().to_string();
      EXPECT_EQ(transformer->config().axes_dim, c.axes);
      // This division runs only for cases that load, so the case with d = 0 never reaches it.
      EXPECT_EQ(transformer->config().num_heads, static_cast<std::uint64_t>(c.h / c.d));
    } else {
      ASSERT_FALSE(transformer);
      EXPECT_EQ(transformer.error().to_string(), c.message);
    }
  }
}

TEST_F(Flux2TransformerTest, LoadingErrorsComeInTheirOrder) {
  struct Case {
    std::map<std::string, Shape> overrides;
    std::string message;
  };
  // The expected shapes follow from hidden size 64 and MLP width 128: modulation has 6 × 64 = 384
  // rows, and linear2 takes 64 + 128 = 192 inputs. The 127 rows are odd, so they cannot be cut
  // into two equal gate halves. The second case repeats the broken modulation alone, to prove that
  // it fails by itself and was merely reached later in the first.
  const std::vector<Case> cases{
      // The odd MLP is found before the (also broken) modulation is loaded.
      {{{"double_blocks.0.img_mlp.0.weight", {127, 64}}, {"double_stream_modulation_img.lin.weight", {320, 64}}},
       "unexpected Flux2 MLP shape [127, 64]"},
      {{{"double_stream_modulation_img.lin.weight", {320, 64}}},
       "shape mismatch for weight, got [320, 64], expected [384, 64]"},
      {{{"txt_in.weight", {32, 48}}}, "inconsistent Flux2 hidden size: img_in=[64, 32], txt_in=[32, 48], final=[32, 64]"},
      {{{"final_layer.linear.weight", {32, 64, 1}}},
       "unexpected Flux2 projection shapes: img_in=[64, 32], txt_in=[64, 48], final=[32, 64, 1]"},
      {{{"single_blocks.0.linear2.weight", {64, 64}}}, "shape mismatch for weight, got [64, 64], expected [64, 192]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto transformer = load({.shape_overrides = c.overrides});
    ASSERT_FALSE(transformer);
    EXPECT_EQ(transformer.error().to_string(), c.message);
  }
}

// Hidden sizes where h × ((M/2)/h) in floating point lands one below M/2.
TEST_F(Flux2TransformerTest, MlpWidthIsHalfTheInputRows) {
  struct Case {
    std::int64_t h, m;
  };
  for (const Case& c : std::vector<Case>{{56, 61}, {88, 15}}) {
    SCOPED_TRACE(fmt::format("h {} m {}", c.h, c.m));
    // A head dimension of 8 divides both hidden sizes (7 and 11 heads) and leaves each axis
    // exactly one pair.
    auto transformer = load({.h = c.h, .d = 8, .m = c.m});
    ASSERT_TRUE(transformer) << transformer.error().to_string();
    // The comparison is exact: a width rebuilt from the floating-point ratio and truncated would
    // give 60 instead of 61, or 14 instead of 15.
    EXPECT_EQ(transformer->single_blocks()[0].mlp_hidden, c.m);
  }
}

// ---------------------------------------------------------------------------
// The forward against a reference written out step by step.

at::Tensor layer_norm(const at::Tensor& x) {
  at::Tensor mean = x.mean(-1, true);
  // This is the population variance, divided by n and not n - 1. No learned scale or shift
  // follows, since modulate() supplies both from the time vector.
  at::Tensor var = (x - mean).pow(2).mean(-1, true);
  return (x - mean) / at::sqrt(var + 1e-6);
}

// Unlike layer_norm, the mean is not subtracted. The scale broadcasts over the last dimension, so
// all heads share one value per head entry.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& scale) {
  return x / at::sqrt(x.pow(2).mean(-1, true) + 1e-6) * scale;
}

// This equals x times the sigmoid of x. For strongly negative x the exponential overflows to
// infinity and the quotient becomes zero, which is the right limit.
at::Tensor ref_silu(const at::Tensor& x) { return x / (1 + at::exp(-x)); }

// reference_of() fills the weights and forward() is the entry point. Tensors carry no batch
// dimension here, so callers pass entry 0 of each input and compare with entry 0 of the model's
// output.
struct Reference {
  std::map<std::string, at::Tensor> w;  // dequantised, by name under the prefix
  std::int64_t heads = 2;
  // These must add up to the head dimension, 64 / 2 = 32. rotate() starts from uninitialised
  // tables and fills one column per pair, so a smaller sum would leave garbage in the rest.
  std::array<std::int64_t, 4> axes{8, 8, 8, 8};

  // Weights are stored as [outputs, inputs], hence the transpose for tokens held as rows.
  at::Tensor lin(const std::string& name, const at::Tensor& x) const { return at::matmul(x, w.at(name).t()); }

  // Rotates each adjacent pair of x [n, L, d] by the angle of its token's
  // position on the pair's axis, every angle taken in double.
  at::Tensor rotate(const at::Tensor& x, const at::Tensor& ids) const {
    const std::int64_t d = x.size(-1);
    at::Tensor cos = at::empty({ids.size(0), d / 2}, at::kDouble);
    at::Tensor sin = at::empty_like(cos);
    for (std::int64_t token = 0; token < ids.size(0); ++token) {
      std::int64_t pair = 0;
      // The pair counter runs on across the axes: with 8 entries per axis, axis 0 fills pairs 0 to
      // 3, axis 1 pairs 4 to 7, and so on. Within an axis k restarts, so its second pair turns by
      // position × 2000^(-2/8), about 0.1495 per step.
      for (std::size_t axis = 0; axis < 4; ++axis) {
        for (std::int64_t k = 0; k < axes[axis] / 2; ++k, ++pair) {
          const double omega = std::pow(2000.0, -2.0 * double(k) / double(axes[axis]));
          const double angle = ids[token][static_cast<std::int64_t>(axis)].item<double>() * omega;
          cos[token][pair] = std::cos(angle);
          sin[token][pair] = std::sin(angle);
        }
      }
    }
    at::Tensor xd = x.to(at::kDouble);
    at::Tensor even = xd.slice(-1, 0, d, 2), odd = xd.slice(-1, 1, d, 2);
    at::Tensor out = at::empty_like(xd);
    // The slices are views of out, so copy_ writes straight into its even and odd entries. The
    // tables are [L, d/2] and broadcast over the heads in front.
    out.slice(-1, 0, d, 2).copy_(cos * even - sin * odd);
    out.slice(-1, 1, d, 2).copy_(sin * even + cos * odd);
    return out.to(at::kFloat);
  }

  // x [L, 3h] → attention output [L, h], every token attending to every token.
  at::Tensor attention(const at::Tensor& qkv, const std::string& norm, const at::Tensor& ids) const {
    const std::int64_t h = qkv.size(-1) / 3;
    auto split = [&](int part) {
      return qkv.slice(-1, part * h, (part + 1) * h).reshape({-1, heads, h / heads}).transpose(0, 1);
    };
    // Queries and keys are normalised first and rotated after; values get neither. The result is
    // [heads, L, d], with the token axis lined up with the rows of ids.
    at::Tensor q = rotate(rms_norm(split(0), w.at(norm + "query_norm.scale")), ids);
    at::Tensor k = rotate(rms_norm(split(1), w.at(norm + "key_norm.scale")), ids);
    at::Tensor scores = at::matmul(q, k.transpose(1, 2)) / std::sqrt(double(h / heads));
    return at::matmul(at::softmax(scores, -1), split(2)).transpose(0, 1).reshape({-1, h});
  }

  std::vector<at::Tensor> mods(const std::string& name, const at::Tensor& vec) const {
    // The row count gives the number of parts: 384 rows over a width of 64 make 6. The vector is
    // one-dimensional, so each part is [h] and broadcasts over all tokens.
    return lin(name, ref_silu(vec)).chunk(w.at(name).size(0) / vec.size(-1), -1);
  }

  at::Tensor mlp(const std::string& p, const at::Tensor& x) const {
    at::Tensor y = lin(p + "0.weight", x);
    // The first layer yields 2m columns. One half goes through SiLU and gates the other, so the
    // second layer takes only m.
    const std::int64_t m = y.size(-1) / 2;
    return lin(p + "2.weight", ref_silu(y.slice(-1, 0, m)) * y.slice(-1, m, 2 * m));
  }

  // One batch entry: img [Ni, c_in], txt [Nt, c_txt], ids [L, 4] text first.
  std::map<std::string, at::Tensor> forward(at::Tensor img, at::Tensor txt, const at::Tensor& ids, double t) const {
    std::map<std::string, at::Tensor> out;
    const std::int64_t nt = txt.size(0);
    img = lin("img_in.weight", img);
    txt = lin("txt_in.weight", txt);
    // The embedding is defined in 32-bit arithmetic: at σ·1000 ≈ 700 a
    // double-precision angle would differ by more than the tolerance.
    at::Tensor f = at::exp(at::arange(128, at::kFloat) * -0.07195578415606393);
    at::Tensor args = (static_cast<float>(t) * 1000.0f) * f;
    // Cosines come first and sines second, 128 of each. The weights of time_in.in_layer depend on
    // that order.
    at::Tensor temb = at::cat({at::cos(args), at::sin(args)});
    at::Tensor vec = lin("time_in.out_layer.weight", ref_silu(lin("time_in.in_layer.weight", temb)));
    // The keys of this map are the names under which the model traces its stages; the test looks
    // each one up in the trace.
    out["vec"] = vec;
    // A double block uses six parts per stream: shift, scale and gate for attention, then the same
    // three for the MLP. The single block has one set of three.
    auto im = mods("double_stream_modulation_img.lin.weight", vec);
    auto tm = mods("double_stream_modulation_txt.lin.weight", vec);
    auto sm = mods("single_stream_modulation.lin.weight", vec);
    auto modulate = [](const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) {
      return layer_norm(x) * (1 + scale) + shift;
    };

    const std::string p = "double_blocks.0.";
    // Text rows go before image rows, as in ids. Both streams are projected before either is
    // updated, so each attends to the other's state at the start of the block.
    at::Tensor qkv = at::cat({lin(p + "txt_attn.qkv.weight", modulate(txt, tm[0], tm[1])),
                              lin(p + "img_attn.qkv.weight", modulate(img, im[0], im[1]))});
    at::Tensor a_txt = attention_split(qkv, p, ids, nt, true);
    at::Tensor a_img = attention_split(qkv, p, ids, nt, false);
    img = img + im[2] * lin(p + "img_attn.proj.weight", a_img);
    // The MLP reads the image stream after the attention residual has been added, so this line and
    // the one before cannot be swapped.
    img = img + im[5] * mlp(p + "img_mlp.", modulate(img, im[3], im[4]));
    txt = txt + tm[2] * lin(p + "txt_attn.proj.weight", a_txt);
    txt = txt + tm[5] * mlp(p + "txt_mlp.", modulate(txt, tm[3], tm[4]));
    out["double_img.0"] = img;
    out["double_txt.0"] = txt;

    at::Tensor x = at::cat({txt, img});
    const std::int64_t h = x.size(-1);
    at::Tensor y = lin("single_blocks.0.linear1.weight", modulate(x, sm[0], sm[1]));
    // linear1 yields queries, keys and values (3h) followed by two MLP halves. With h = 64 and 448
    // columns, m = (448 - 192) / 2 = 128.
    const std::int64_t m = (y.size(-1) - 3 * h) / 2;
    at::Tensor a = attention(y.slice(-1, 0, 3 * h), "single_blocks.0.norm.", ids);
    at::Tensor g = ref_silu(y.slice(-1, 3 * h, 3 * h + m)) * y.slice(-1, 3 * h + m, 3 * h + 2 * m);
    // Attention and MLP run side by side on the same modulated input, then share one projection of
    // h + m = 192 inputs and one gate.
    x = x + sm[2] * lin("single_blocks.0.linear2.weight", at::cat({a, g}, -1));
    out["single.0"] = x;

    auto final_mods = lin("final_layer.adaLN_modulation.1.weight", ref_silu(vec)).chunk(2, -1);
    // The text rows are dropped here, so the output has one row per image token. The shift comes
    // before the scale in the final modulation too.
    out["final"] = lin("final_layer.linear.weight",
                       modulate(x.slice(0, nt, x.size(0)), final_mods[0], final_mods[1]));
    return out;
  }

  // The double-stream attention: queries, keys and values of both streams
  // each normalised with their own stream's norms, then joined.
  at::Tensor attention_split(const at::Tensor& qkv, const std::string& p, const at::Tensor& ids, std::int64_t nt,
                             bool text) const {
    const std::int64_t h = qkv.size(-1) / 3;
    const std::int64_t d = h / heads;
    // Cuts one stream's rows and one of the three column blocks into [heads, rows, d]. Streams are
    // then joined along dimension 1, the tokens.
    auto part = [&](int which, const std::string& side, std::int64_t from, std::int64_t to) {
      at::Tensor t = qkv.slice(0, from, to).slice(-1, which * h, (which + 1) * h).reshape({-1, heads, d}).transpose(0, 1);
      if (which == 0) return rms_norm(t, w.at(p + side + "_attn.norm.query_norm.scale"));
      if (which == 1) return rms_norm(t, w.at(p + side + "_attn.norm.key_norm.scale"));
      return t;
    };
    const std::int64_t l = qkv.size(0);
    // Rotation waits until the streams are joined, because ids covers the whole sequence and its
    // rows must match the tokens one to one.
    at::Tensor q = rotate(at::cat({part(0, "txt", 0, nt), part(0, "img", nt, l)}, 1), ids);
    at::Tensor k = rotate(at::cat({part(1, "txt", 0, nt), part(1, "img", nt, l)}, 1), ids);
    at::Tensor v = at::cat({part(2, "txt", 0, nt), part(2, "img", nt, l)}, 1);
    at::Tensor o = at::matmul(at::softmax(at::matmul(q, k.transpose(1, 2)) / std::sqrt(double(d)), -1), v)
                       .transpose(0, 1)
                       .reshape({l, h});
    return text ? o.slice(0, 0, nt) : o.slice(0, nt, l);
  }
};

// Weights are read back from the written file, so for a quantised model the reference holds the
// same rounded values as the model. Names are kept as written, and Reference looks them up without
// a prefix, so the tensors must come from an unprefixed model.
Reference reference_of(const std::vector<testing::GgufTensorBytes>& tensors, const std::filesystem::path& path) {
  auto store = QuantStore::open(path, ComputeDevice::cpu()).value();
  Reference ref;
  for (const auto& t : tensors) ref.w[t.name] = expand_to_f32(**store.get_unchecked(t.name), ComputeDevice::cpu()).value();
  return ref;
}

// Text ids (0, 0, 0, j); image ids (t, row, col, 0) with the last three
// image tokens as source-image condition tokens (t = 10).
struct Inputs {
  at::Tensor img, img_ids, txt, txt_ids;
};

Inputs tiny_inputs(std::int64_t nt, std::int64_t ni) {
  // Reseeding makes the inputs depend only on the two lengths, so calls with equal arguments
  // return equal tensors.
  at::manual_seed(11);
  Inputs in;
  in.img = at::randn({1, ni, 32});
  in.txt = at::randn({1, nt, 48});
  in.txt_ids = at::zeros({1, nt, 4});
  in.txt_ids.select(-1, 3).copy_(at::arange(nt, at::kFloat));
  in.img_ids = at::zeros({1, ni, 4});
  // Tokens lie on a grid three columns wide. With 12 tokens, token 10 gets (10, 3, 1, 0) and token
  // 8 gets (0, 2, 2, 0).
  for (std::int64_t i = 0; i < ni; ++i) {
    in.img_ids[0][i][0] = i >= ni - 3 ? 10.0f : 0.0f;
    in.img_ids[0][i][1] = static_cast<float>(i / 3);
    in.img_ids[0][i][2] = static_cast<float>(i % 3);
  }
  return in;
}

TEST_F(Flux2TransformerTest, ForwardMatchesTheNaiveReference) {
  for (bool quantised : {false, true}) {
    SCOPED_TRACE(quantised ? "quantised" : "f32");
    const auto tensors = model_tensors({.quantised = quantised});
    const auto path = write(tensors);
    auto transformer = Flux2Transformer::load(path, ComputeDevice::cpu());
    ASSERT_TRUE(transformer) << transformer.error().to_string();
    const Reference ref = reference_of(tensors, path);

    const Inputs in = tiny_inputs(5, 12);
    TensorTrace trace;
    Result<at::Tensor> out;
    {
      // Stages are recorded only while this guard lives, so the inner scope limits the trace to
      // this one forward.
      TraceGuard guard(trace);
      out = transformer->forward(in.img, in.img_ids, in.txt, in.txt_ids, at::tensor({0.7f}));
    }
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->sizes(), (at::IntArrayRef{1, 12, 32}));
    const at::Tensor ids = at::cat({in.txt_ids[0], in.img_ids[0]});
    const auto expected = ref.forward(in.img[0], in.txt[0], ids, 0.7);
    // The map iterates by name, not in order of computation: "vec" is checked last although it is
    // computed first. When several stages fail, look for the earliest one in the forward.
    for (const auto& [name, value] : expected) {
      SCOPED_TRACE(name);
      const at::Tensor got = trace.get(name);
      ASSERT_TRUE(got.defined());
      EXPECT_TRUE(at::allclose(got[0], value, 1e-4, 1e-4)) << (got[0] - value).abs().max().item<float>();
    }
  }
}

TEST_F(Flux2TransformerTest, QuantisedEqualsItsDequantisedTwin) {
  const auto tensors = model_tensors({.quantised = true});
  const auto path = write(tensors);
  auto quantised = Flux2Transformer::load(path, ComputeDevice::cpu());
  ASSERT_TRUE(quantised);
  // Without this check and its counterpart on the twin, the test could compare two dense models
  // and prove nothing.
  ASSERT_TRUE(quantised->single_blocks()[0].linear1.is_quantized());
  const Reference ref = reference_of(tensors, path);
  std::vector<testing::GgufTensorBytes> twin;
  // The twin keeps names and shapes but stores the expanded values as F32, so the two models
  // differ only in how their weights are held.
  for (const auto& t : tensors) twin.push_back({t.name, kF32, t.shape, bytes_of(ref.w.at(t.name))});
  auto dense = Flux2Transformer::load(write(twin), ComputeDevice::cpu());
  ASSERT_TRUE(dense);
  ASSERT_FALSE(dense->single_blocks()[0].linear1.is_quantized());

  const Inputs in = tiny_inputs(7, 9);
  auto a = quantised->forward(in.img, in.img_ids, in.txt, in.txt_ids, at::tensor({0.25f}));
  auto b = dense->forward(in.img, in.img_ids, in.txt, in.txt_ids, at::tensor({0.25f}));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(at::allclose(*a, *b, 1e-5, 1e-5)) << (*a - *b).abs().max().item<float>();
}

TEST_F(Flux2TransformerTest, SimulatedCudaComputesInTheModelType) {
  auto transformer = load({}, ComputeDevice::simulated_cuda());
  auto cpu = load({});
  ASSERT_TRUE(transformer && cpu);
  const Inputs in = tiny_inputs(4, 6);
  // Only the image and text are converted to BF16; ids and timestep stay 32-bit floats. BF16
  // cannot hold every integer above 256, so long position ids would be rounded.
  auto half = transformer->forward(in.img.to(at::kBFloat16), in.img_ids, in.txt.to(at::kBFloat16), in.txt_ids,
                                   at::tensor({0.5f}));
  ASSERT_TRUE(half) << half.error().to_string();
  EXPECT_EQ(half->scalar_type(), at::kBFloat16);
  auto full = cpu->forward(in.img, in.img_ids, in.txt, in.txt_ids, at::tensor({0.5f}));
  ASSERT_TRUE(full);
  // BF16 keeps 8 significant bits, a relative step of about 0.008, and the error grows through the
  // layers; hence the wide tolerance.
  EXPECT_TRUE(at::allclose(half->to(at::kFloat), *full, 0.05, 0.05));
}

TEST_F(Flux2TransformerTest, ForwardRefusesWhatItCannotRead) {
  auto transformer = load({});
  ASSERT_TRUE(transformer);
  const Inputs in = tiny_inputs(3, 4);
  struct Case {
    at::Tensor img, img_ids, txt, txt_ids;
    std::string message;  // empty: any error
  };
  // The first case drops the batch dimension, the second gives ids a fifth axis, and the third has
  // text 40 wide where txt_in takes 48. The last one pins no wording; it must merely come back as
  // an error result.
  const std::vector<Case> cases{
      {at::zeros({4096, 128}), in.img_ids, at::zeros({1, 512, 7680}), in.txt_ids,
       "expected image/text sequences, got [4096, 128] and [1, 512, 7680]"},
      {in.img, at::zeros({1, 4, 5}), in.txt, at::zeros({1, 3, 5}), "position ids have 5 axes, the rotary table has 4"},
      {in.img, in.img_ids, at::zeros({1, 3, 40}), in.txt_ids, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = transformer->forward(c.img, c.img_ids, c.txt, c.txt_ids, at::tensor({0.5f}));
    ASSERT_FALSE(out);
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().to_string(), c.message);
    }
  }
  // The model stays usable after a failed call.
  EXPECT_TRUE(transformer->forward(in.img, in.img_ids, in.txt, in.txt_ids, at::tensor({0.5f})));
}

TEST(Flux2Rope, TimestepZeroIsOnesThenZeros) {
  auto emb = sinusoidal_time_embedding(at::tensor({0.0f}), at::kFloat);
  ASSERT_TRUE(emb);
  EXPECT_EQ(emb->sizes(), (at::IntArrayRef{1, 256}));
  EXPECT_TRUE(at::equal(emb->slice(-1, 0, 128), at::ones({1, 128})));
  EXPECT_TRUE(at::equal(emb->slice(-1, 128, 256), at::zeros({1, 128})));
  auto half = sinusoidal_time_embedding(at::tensor({0.3f}), at::kBFloat16);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->scalar_type(), at::kBFloat16);
}

TEST(Flux2Rope, EachAxisRotatesOnlyItsOwnEntries) {
  const RopeEmbedder rope{{32, 32, 32, 32}, 2000};
  // Angles of position 1 on axis 0 are the frequencies themselves.
  auto unit = rope.forward(at::tensor({1.0f, 0.0f, 0.0f, 0.0f}).view({1, 1, 4}));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->sizes(), (at::IntArrayRef{1, 1, 1, 64, 2, 2}));
  // After the first select removes the column axis, -1 means the row axis, so this reads entry
  // [1][0] of each 2 × 2 matrix, where the sine sits.
  const at::Tensor sin = (*unit)[0][0][0].select(-1, 0).select(-1, 1);  // row 1, column 0
  EXPECT_NEAR(sin[0].item<float>(), std::sin(1.0), 1e-7);
  // The last pair of a 32-entry axis has k = 15, so its frequency is 2000^(-30/32). At so small an
  // angle the sine differs from the angle by about 1e-10, within the tolerance.
  EXPECT_NEAR(sin[15].item<float>(), std::pow(2000.0, -15.0 / 16.0), 1e-9);
  EXPECT_NEAR(sin[15].item<float>(), 0.000804, 1e-6);

  struct Case {
    std::vector<float> a, b;  // two tokens' ids
    std::int64_t changed_from, changed_to;  // head-dimension entries whose rotations differ
  };
  // Axis a owns entries 32a to 32a + 31, so a change on axis 3 may touch 96 to 127 only.
  const std::vector<Case> cases{
      {{0, 0, 0, 0}, {0, 0, 0, 7}, 96, 128},     // text tokens: axis 3 only
      {{0, 2, 3, 0}, {10, 2, 3, 0}, 0, 32},      // noisy vs condition token: axis 0 only
      {{0, 2, 3, 0}, {0, 5, 3, 0}, 32, 64},
  };
  at::manual_seed(5);
  // Both tokens hold the same random vector in each head, so any difference after rotation comes
  // from their ids alone.
  const at::Tensor x = at::randn({1, 2, 1, 128}).expand({1, 2, 2, 128}).contiguous();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed_from);
    at::Tensor ids = at::tensor(c.a).view({1, 1, 4});
    ids = at::cat({ids, at::tensor(c.b).view({1, 1, 4})}, 1);
    auto pe = rope.forward(ids);
    ASSERT_TRUE(pe);
    auto rotated = rotate_pairs(x, *pe);
    ASSERT_TRUE(rotated);
    // Compares token 0 with token 1 exactly and merges the heads, leaving one flag per head entry.
    // Entries of unchanged axes must be equal bit for bit.
    const at::Tensor differs = ((*rotated).select(2, 0) != (*rotated).select(2, 1)).any(1)[0];
    for (std::int64_t e = 0; e < 128; ++e)
      EXPECT_EQ(differs[e].item<bool>(), e >= c.changed_from && e < c.changed_to) << "entry " << e;
  }
  // A text token at position 0 passes unchanged.
  auto zero = rope.forward(at::zeros({1, 2, 4}));
  EXPECT_TRUE(at::equal(*rotate_pairs(x, *zero), x));
}

TEST(Flux2Attention, ChunksGiveTheUnchunkedResult) {
  struct Case {
    std::int64_t queries, rows, chunks;
  };
  // Rows per chunk drop from 128 to 64 once there are more than 4096 queries. With 4097, 64 full
  // chunks cover 4096 rows and a 65th holds the single one left.
  const std::vector<Case> cases{{100, 128, 1}, {4096, 128, 32}, {4097, 64, 65}};
  const RopeEmbedder rope{{2, 2, 2, 2}, 2000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queries);
    const std::int64_t rows = attention_chunk_rows(c.queries);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ((c.queries + rows - 1) / rows, c.chunks);
    at::manual_seed(c.queries);
    // Two heads, so that a chunk written into the wrong head's columns shows.
    const at::Tensor q = at::randn({1, 2, c.queries, 8}), k = at::randn({1, 2, c.queries, 8}),
                     v = at::randn({1, 2, c.queries, 8});
    const at::Tensor ids = at::randint(0, 50, {1, c.queries, 4}).to(at::kFloat);
    auto pe = rope.forward(ids);
    ASSERT_TRUE(pe);
    auto out = joint_attention(q, k, v, *pe);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sizes(), (at::IntArrayRef{1, c.queries, 16}));
    // Only queries and keys are rotated, as joint_attention must do internally. The unchunked
    // scores for 4097 queries take about 134 MB, the cost that chunking avoids.
    const at::Tensor qr = *rotate_pairs(q, *pe), kr = *rotate_pairs(k, *pe);
    const at::Tensor whole = at::matmul(at::softmax(at::matmul(qr, kr.transpose(2, 3)) / std::sqrt(8.0), -1), v);
    EXPECT_TRUE(at::allclose(*out, whole.transpose(1, 2).reshape({1, c.queries, 16}), 1e-5, 1e-6));
  }
}

// The CPU form reads q, k and v in place: heads cut from one projection by a
// permuted view (as the blocks split them), two images, more keys than
// queries, a last chunk shorter than the rest; and writes both layouts.
TEST(Flux2Attention, StridedHeadsGiveTheDenseResult) {
  at::manual_seed(7);
  const std::int64_t batch = 2, heads = 3, queries = 130, keys = 200, d = 8;
  const at::Tensor projected = at::randn({batch, keys, 3, heads, d});
  // The view becomes [3, batch, heads, keys, d] without copying. Neighbouring tokens of one head
  // then lie 3 × 3 × 8 = 72 floats apart, so code that assumes dense rows would read other heads'
  // values.
  const at::Tensor split = projected.permute({2, 0, 3, 1, 4});
  const at::Tensor q = split[0].narrow(2, 0, queries), k = split[1], v = split[2];
  // Guards the setup: were the queries contiguous, the strided reads would go untested.
  ASSERT_FALSE(q.is_contiguous());
  const at::Tensor whole = at::matmul(at::softmax(at::matmul(q, k.transpose(2, 3)) / std::sqrt(8.0), -1), v);
  EXPECT_TRUE(at::allclose(chunked_attention(q, k, v), whole, 1e-5, 1e-6));
  const at::Tensor by_token = chunked_attention_by_token(q, k, v);
  EXPECT_EQ(by_token.sizes(), (at::IntArrayRef{batch, queries, heads, d}));
  EXPECT_TRUE(at::allclose(by_token, whole.transpose(1, 2), 1e-5, 1e-6));
  // One query taken from a column: its row stride is 1, less than d.
  const at::Tensor one = at::randn({batch, heads, d, 1}).transpose(2, 3);
  const at::Tensor single = at::matmul(at::softmax(at::matmul(one, k.transpose(2, 3)) / std::sqrt(8.0), -1), v);
  EXPECT_TRUE(at::allclose(chunked_attention(one, k, v), single, 1e-5, 1e-6));
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
