// One double-stream and one single-stream block of the generative
// inpainting's transformer at the real widths (hidden 3072, 24 heads of 128,
// MLP 9216) on 512 text and 2 × 221 image tokens, against the same block
// written here as PyTorch eager runs it (one ATen operation per step, the
// whole L × L score matrix at once), interleaved run by run in this process
// on the same threads (OMP_NUM_THREADS reaches both).
//
// Argument 0: F32 weights on both sides. Argument 1: our blocks on Q4_K
// weights against the eager block on the same weights dequantised to F32.
//
//   OMP_NUM_THREADS=4 taskset -c 0-3 build/bench/flux2_block_bench --benchmark_counters_tabular=true
//
// `max_abs_diff` is the largest difference between the two outputs of one
// run, so a reference that drifts from the block is seen at once.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/versus_pytorch.h"
#include "ml/common/quant/quant_linear.h"
#include "ml/common/testing/quant_blocks.h"
#include "ml/flux2_klein/transformer.h"

namespace velumi {
namespace {

using ml::ComputeDevice;
using ml::QuantLinear;
using namespace ml::flux2_klein;

constexpr std::int64_t kHidden = 3072;
constexpr std::int64_t kHeads = 24;
constexpr std::int64_t kHeadDim = 128;
// The first MLP matrix puts out 2 * kMlp = 18432 values, which SwiGLU halves to these 9216.
constexpr std::int64_t kMlp = 9216;
constexpr std::int64_t kTextTokens = 512;
constexpr std::int64_t kGridRows = 17, kGridCols = 13;  // 221 tokens per image
// The ggml type id handed to random_quant_matrix.
constexpr std::uint32_t kQ4K = 12;

// Unwraps a Result, or prints its error and aborts, so a failed step can't leave a figure behind.
// The timed lambdas go through it too.
template <class T>
T value_or_die(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

// One matrix in both forms: its Q4_K blocks and their F32 expansion.
struct Matrix {
  ml::SharedQuantTensor blocks;
  at::Tensor dense;
};

// The weight is out × in, the layout at::linear takes. The dense form is expanded from the blocks
// rather than drawn separately, so both sides hold the same values and the loss of quantising
// doesn't show up as a difference between them.
Matrix random_matrix(std::int64_t out, std::int64_t in, std::uint32_t seed) {
  Matrix m;
  m.blocks = ml::testing::random_quant_matrix(kQ4K, out, in, seed);
  m.dense = value_or_die(ml::expand_to_f32(*m.blocks, ComputeDevice::cpu()));
  return m;
}

// Builds our layer from either form of the matrix. The eager side reads m.dense in both cases, so
// only our side changes with the flag.
QuantLinear linear_of(const Matrix& m, bool quantised) {
  if (quantised) return value_or_die(QuantLinear::build(m.blocks, ComputeDevice::cpu()));
  // Type id 0 is F32 in ggml; the shape is given as {out, in}, as in the dense tensor.
  auto f32 = std::make_shared<const ml::QuantTensor>(
      ml::QuantTensor{ml::ggml_type_info(0).value(), {m.dense.size(0), m.dense.size(1)}, m.dense});
  return value_or_die(QuantLinear::build(f32, ComputeDevice::cpu()));  // shares m.dense
}

// A weight of ones and no bias make this equal to the at::layer_norm call without weight or bias
// in eager_modulate.
ml::GuardedLayerNorm plain_norm() { return {.weight = at::ones({kHidden}), .bias = std::nullopt, .eps = kNormEps}; }
QkNorm qk_norm(const at::Tensor& q_scale, const at::Tensor& k_scale) {
  return {.query_norm = {q_scale, kNormEps}, .key_norm = {k_scale, kNormEps}};
}

// ---------------------------------------------------------------------------
// The blocks as PyTorch eager runs them.

at::Tensor eager_modulate(const at::Tensor& x, const ModulationOut& mod) {
  // The shift and scale are {1, 1, 3072}, so they broadcast over the tokens: each token gets the
  // same modulation.
  return (1 + mod.scale) * at::layer_norm(x, {x.size(-1)}, {}, {}, kNormEps) + mod.shift;
}

// Divides each head's vector by its root mean square over the last dimension, then applies the 128
// scales. The epsilon sits inside the root, so an all-zero vector stays zero instead of turning
// into NaN.
at::Tensor eager_rms(const at::Tensor& x, const at::Tensor& scale) {
  return x * at::rsqrt(x.pow(2).mean(-1, true) + kNormEps) * scale;
}

// Takes the last dimension as pairs (a, b), 64 of them for a head of 128. pe ends in a 2 × 2
// matrix per pair: its first column times a plus its second column times b gives the rotated pair.
// The extra dimension of size 1 in the pairs is what broadcasts against the matrix rows.
at::Tensor eager_rope(const at::Tensor& x, const at::Tensor& pe) {
  const at::Tensor pairs = x.reshape({x.size(0), x.size(1), x.size(2), -1, 1, 2});
  return (pe.select(-1, 0) * pairs.select(-1, 0) + pe.select(-1, 1) * pairs.select(-1, 1)).reshape(x.sizes());
}

// "B L (K H D) -> K B H L D"
std::vector<at::Tensor> eager_heads(const at::Tensor& qkv) {
  // The last size is inferred: 9216 / (3 * 24) = 128. After the permute the dimension of size 3
  // leads, so unbind yields queries, keys and values in that order, which the callers index as 0,
  // 1 and 2.
  return qkv.view({qkv.size(0), qkv.size(1), 3, kHeads, -1}).permute({2, 0, 3, 1, 4}).unbind(0);
}

// With 512 + 442 = 954 tokens the scores are 24 × 954 × 954 floats, about 87 MB, held at once.
// Only queries and keys are rotated; the values go in as they are.
at::Tensor eager_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& pe) {
  const at::Tensor qr = eager_rope(q, pe), kr = eager_rope(k, pe);
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  const at::Tensor o = at::matmul(at::softmax(at::matmul(qr, kr.transpose(-2, -1)) * scale, -1), v);
  // Swaps heads and tokens back before joining the heads, 24 * 128 = 3072 per token. The sizes
  // come from o before the transpose, so size(2) is the token count.
  return o.transpose(1, 2).reshape({o.size(0), o.size(2), -1});
}

at::Tensor eager_swiglu(const at::Tensor& x) {
  const auto halves = x.chunk(2, -1);
  // The first half passes through SiLU and gates the second; swapping the halves would change the
  // result.
  return at::silu(halves[0]) * halves[1];
}

struct EagerAttention {
  at::Tensor qkv, q_scale, k_scale, proj;
};

// Each stream has its own weights, but the two meet in one attention over the joined tokens.
struct EagerDouble {
  EagerAttention img_attn, txt_attn;
  at::Tensor img_mlp0, img_mlp2, txt_mlp0, txt_mlp2;

  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& img, const at::Tensor& txt,
                                            const std::vector<ModulationOut>& im,
                                            const std::vector<ModulationOut>& tm, const at::Tensor& pe) const {
    auto img_heads = eager_heads(at::linear(eager_modulate(img, im[0]), img_attn.qkv));
    auto txt_heads = eager_heads(at::linear(eager_modulate(txt, tm[0]), txt_attn.qkv));
    // Text comes before image along the token dimension. position_ids lays out its rows in the
    // same order, and the slices below split the result by it, so the three must change together.
    const at::Tensor q = at::cat({eager_rms(txt_heads[0], txt_attn.q_scale), eager_rms(img_heads[0], img_attn.q_scale)}, 2);
    const at::Tensor k = at::cat({eager_rms(txt_heads[1], txt_attn.k_scale), eager_rms(img_heads[1], img_attn.k_scale)}, 2);
    const at::Tensor v = at::cat({txt_heads[2], img_heads[2]}, 2);
    const at::Tensor a = eager_attention(q, k, v, pe);
    const std::int64_t nt = txt.size(1);
    // Tokens from nt = 512 on are the image's, the first 512 the text's. Modulation 0 serves the
    // attention step and modulation 1 the MLP step.
    at::Tensor img_out = img + im[0].gate * at::linear(a.slice(1, nt), img_attn.proj);
    // The MLP reads the image after the attention was added, so these two steps can't be swapped
    // or run side by side.
    img_out = img_out + im[1].gate * at::linear(eager_swiglu(at::linear(eager_modulate(img_out, im[1]), img_mlp0)), img_mlp2);
    at::Tensor txt_out = txt + tm[0].gate * at::linear(a.slice(1, 0, nt), txt_attn.proj);
    txt_out = txt_out + tm[1].gate * at::linear(eager_swiglu(at::linear(eager_modulate(txt_out, tm[1]), txt_mlp0)), txt_mlp2);
    return {img_out, txt_out};
  }
};

// Attention and MLP run in parallel here: both read the same modulated input, and one gated
// residual adds their joint output.
struct EagerSingle {
  at::Tensor linear1, linear2, q_scale, k_scale;

  at::Tensor forward(const at::Tensor& x, const ModulationOut& mod, const at::Tensor& pe) const {
    // linear1 gives 27648 values per token: 9216 for queries, keys and values, then 18432 for the
    // MLP.
    const auto parts = at::linear(eager_modulate(x, mod), linear1).split_with_sizes({3 * kHidden, 2 * kMlp}, -1);
    auto heads = eager_heads(parts[0]);
    const at::Tensor a =
        eager_attention(eager_rms(heads[0], q_scale), eager_rms(heads[1], k_scale), heads[2], pe);
    // The attention's 3072 values come first and the MLP's 9216 after them, making the 12288
    // inputs of linear2.
    return x + mod.gate * at::linear(at::cat({a, eager_swiglu(parts[1])}, 2), linear2);
  }
};

// ---------------------------------------------------------------------------
// Weights, inputs and both forms of each block, made once.

struct AttentionWeights {
  Matrix qkv, proj;
  at::Tensor q_scale, k_scale;
};

// Uses seed and seed + 1, so callers must leave a gap: the fixture passes 1 and 3, and its other
// matrices start at 5. The norm scales come from the global generator and lie between 0.5 and 1.5.
AttentionWeights attention_weights(std::uint32_t seed) {
  return {random_matrix(3 * kHidden, kHidden, seed), random_matrix(kHidden, kHidden, seed + 1),
          at::rand({kHeadDim}) + 0.5, at::rand({kHeadDim}) + 0.5};
}

SelfAttention self_attention(const AttentionWeights& w, bool quantised) {
  return {linear_of(w.qkv, quantised), qk_norm(w.q_scale, w.k_scale), linear_of(w.proj, quantised), kHeads};
}

// Each triple is one modulation. A double block needs two per stream, a single block one.
std::vector<ModulationOut> random_mods(int triples) {
  std::vector<ModulationOut> mods;
  for (int i = 0; i < triples; ++i)
    mods.push_back({at::randn({1, 1, kHidden}) * 0.1, at::randn({1, 1, kHidden}) * 0.1, at::randn({1, 1, kHidden}) * 0.1});
  return mods;
}

// Holds the weights once; the methods below build either side's block from them, so both sides
// compute on the same numbers.
struct Fixture {
  at::Tensor img, txt, pe;
  std::vector<ModulationOut> img_mods, txt_mods, single_mods;
  AttentionWeights img_attn, txt_attn;
  Matrix img_mlp0, img_mlp2, txt_mlp0, txt_mlp2, linear1, linear2;
  at::Tensor single_q_scale, single_k_scale;

  DoubleStreamBlock double_block(bool quantised) const {
    return {plain_norm(),     self_attention(img_attn, quantised),
            plain_norm(),     Mlp{linear_of(img_mlp0, quantised), linear_of(img_mlp2, quantised)},
            plain_norm(),     self_attention(txt_attn, quantised),
            plain_norm(),     Mlp{linear_of(txt_mlp0, quantised), linear_of(txt_mlp2, quantised)}};
  }
  SingleStreamBlock single_block(bool quantised) const {
    return {linear_of(linear1, quantised), linear_of(linear2, quantised), qk_norm(single_q_scale, single_k_scale),
            plain_norm(), kHidden, kMlp, kHeads};
  }
  // Takes the dense tensors whatever form our block uses, which makes it the common reference for
  // both arguments.
  EagerDouble eager_double() const {
    return {{img_attn.qkv.dense, img_attn.q_scale, img_attn.k_scale, img_attn.proj.dense},
            {txt_attn.qkv.dense, txt_attn.q_scale, txt_attn.k_scale, txt_attn.proj.dense},
            img_mlp0.dense, img_mlp2.dense, txt_mlp0.dense, txt_mlp2.dense};
  }
  EagerSingle eager_single() const { return {linear1.dense, linear2.dense, single_q_scale, single_k_scale}; }
};

// Text ids (0, 0, 0, j); the noisy image tokens (0, row, col, 0), then the
// source image's condition tokens (10, row, col, 0).
at::Tensor position_ids() {
  at::Tensor txt = at::zeros({kTextTokens, 4});
  txt.select(1, 3).copy_(at::arange(kTextTokens, at::kFloat));
  std::vector<at::Tensor> rows{txt};
  // Both images use the same rows and columns; only the first id, 0 or 10, tells them apart.
  for (float t : {0.0f, 10.0f}) {
    at::Tensor img = at::zeros({kGridRows * kGridCols, 4});
    img.select(1, 0).fill_(t);
    // Row is index / 13 rounded down and column the remainder: token 30 lands at row 2, column 4.
    img.select(1, 1).copy_(at::arange(kGridRows * kGridCols, at::kLong).div(kGridCols, "floor").to(at::kFloat));
    img.select(1, 2).copy_(at::arange(kGridRows * kGridCols, at::kLong).remainder(kGridCols).to(at::kFloat));
    rows.push_back(img);
  }
  return at::cat(rows).unsqueeze(0);
}

// Built on the first call and shared by both benchmarks and both arguments. The fixed seed makes
// the inputs repeatable, but the draws from the global generator depend on their order, so moving
// one changes the others.
const Fixture& fixture() {
  static const Fixture f = [] {
    at::NoGradGuard no_grad;
    at::manual_seed(5);
    Fixture made;
    const std::int64_t image_tokens = 2 * kGridRows * kGridCols;
    made.img = at::randn({1, image_tokens, kHidden});
    made.txt = at::randn({1, kTextTokens, kHidden});
    // One share of 32 for each of the four id columns; together they must fill the head width of
    // 128.
    made.pe = value_or_die(RopeEmbedder{{32, 32, 32, 32}, kRopeTheta}.forward(position_ids()));
    made.img_mods = random_mods(2);
    made.txt_mods = random_mods(2);
    made.single_mods = random_mods(1);
    made.img_attn = attention_weights(1);
    made.txt_attn = attention_weights(3);
    made.img_mlp0 = random_matrix(2 * kMlp, kHidden, 5);
    made.img_mlp2 = random_matrix(kHidden, kMlp, 6);
    made.txt_mlp0 = random_matrix(2 * kMlp, kHidden, 7);
    made.txt_mlp2 = random_matrix(kHidden, kMlp, 8);
    made.linear1 = random_matrix(3 * kHidden + 2 * kMlp, kHidden, 9);
    made.linear2 = random_matrix(kHidden, kHidden + kMlp, 10);
    made.single_q_scale = at::rand({kHeadDim}) + 0.5;
    made.single_k_scale = at::rand({kHeadDim}) + 0.5;
    return made;
  }();
  return f;
}

double max_abs_diff(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<double>(); }
double max_abs(const at::Tensor& a) { return a.abs().max().item<double>(); }

void BM_Flux2DoubleBlock(benchmark::State& state) {
  at::NoGradGuard no_grad;
  const Fixture& f = fixture();
  const bool quantised = state.range(0) != 0;
  const DoubleStreamBlock block = f.double_block(quantised);
  const EagerDouble eager = f.eager_double();
  auto ours = [&] {
    return value_or_die(block.forward(f.img, f.txt, f.img_mods, f.txt_mods, f.pe, ComputeDevice::cpu()));
  };
  auto reference = [&] { return eager.forward(f.img, f.txt, f.img_mods, f.txt_mods, f.pe); };
  // Runs each side once before the timing, both to compare the outputs and to keep the comparison
  // out of the measured runs.
  const auto [img, txt] = ours();
  const auto [img_ref, txt_ref] = reference();
  // The largest difference relative to the largest reference value, taken from the worse of the
  // two streams: 0.002 against a peak of 4 gives 0.0005.
  state.counters["max_abs_diff_rel"] =
      std::max(max_abs_diff(img, img_ref) / max_abs(img_ref), max_abs_diff(txt, txt_ref) / max_abs(txt_ref));
  bench::versus_in_process(
      state, [&] { benchmark::DoNotOptimize(ours()); }, [&] { benchmark::DoNotOptimize(reference()); });
}
// Wall time is used because the work spreads over several threads, which the main thread's CPU
// time would not count.
BENCHMARK(BM_Flux2DoubleBlock)->ArgName("q4k")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_Flux2SingleBlock(benchmark::State& state) {
  at::NoGradGuard no_grad;
  const Fixture& f = fixture();
  const bool quantised = state.range(0) != 0;
  const SingleStreamBlock block = f.single_block(quantised);
  const EagerSingle eager = f.eager_single();
  // Text first, then image, to match the token order that pe was built for.
  const at::Tensor x = at::cat({f.txt, f.img}, 1);
  auto ours = [&] { return value_or_die(block.forward(x, f.single_mods[0], f.pe, ComputeDevice::cpu())); };
  auto reference = [&] { return eager.forward(x, f.single_mods[0], f.pe); };
  const at::Tensor out = ours(), out_ref = reference();
  state.counters["max_abs_diff_rel"] = max_abs_diff(out, out_ref) / max_abs(out_ref);
  bench::versus_in_process(
      state, [&] { benchmark::DoNotOptimize(ours()); }, [&] { benchmark::DoNotOptimize(reference()); });
}
BENCHMARK(BM_Flux2SingleBlock)->ArgName("q4k")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace
}  // namespace velumi
