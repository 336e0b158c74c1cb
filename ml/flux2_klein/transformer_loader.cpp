// Builds the transformer from one GGUF file: detects the name prefix, reads
// every size from tensor shapes, counts the blocks, then loads each weight
// with an exact shape check.

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"
#include "ml/flux2_klein/transformer.h"

namespace velumi::ml::flux2_klein {
namespace {

// Turns the tensors of a GGUF store into a ready Flux2Transformer. load finds the name prefix, and
// create asks detect for the sizes and then passes them down to the builders of the layers and
// blocks. Sizes are probed through the root store with full names, while weights are read through
// a store already pushed to the prefix, so both must refer to the same file. The first missing
// tensor, wrong shape or inconsistent size ends the load with an error, and no partly filled model
// is returned.
constexpr std::string_view kPrefixes[] = {"model.diffusion_model", "diffusion_model"};

// An empty prefix must add no dot, or the bare name would not match.
std::string prefixed(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
}

// Shapes are given as {outputs, inputs}. The expected shape goes to the store with the name, so a
// mismatch fails here and not later inside a matrix product.
Result<QuantLinear> quant_linear(const QuantStore& store, std::string_view name, const Shape& shape) {
  auto weight = VELUMI_TRY_VALUE(store.get(name, shape));
  return QuantLinear::build(weight, store.device());
}

// A layer norm without parameters: its weight is h ones, nothing is read.
Result<GuardedLayerNorm> plain_layer_norm(const ComputeDevice& device, std::int64_t hidden) {
  // Multiplying by ones leaves the normalised values as they are, which lets a norm without
  // weights use the same guarded layer norm as one with them.
  auto ones = VELUMI_TRY_VALUE(
      engine_call([&] { return at::ones({hidden}, at::TensorOptions().dtype(at::kFloat).device(torch_device(device))); }));
  return GuardedLayerNorm{.weight = ones, .bias = std::nullopt, .eps = kNormEps};
}

Result<RmsNorm> rms_norm(const QuantStore& store, std::string_view name, std::int64_t head_dim) {
  // The tensor is "{name}.scale" with one factor per head channel; it is shared by all heads.
  auto scale = VELUMI_TRY_VALUE(store.push(name).get("scale", {head_dim}));
  // The factors are expanded to F32 whatever type the file stores them in.
  auto weight = VELUMI_TRY_VALUE(expand_to_f32(*scale, store.device()));
  return RmsNorm{.weight = weight, .eps = kNormEps};
}

Result<DoubleStreamBlock> double_block(const QuantStore& store, std::int64_t h, std::int64_t m, std::int64_t n) {
  const ComputeDevice& device = store.device();
  auto img_norm1 = VELUMI_TRY_VALUE(plain_layer_norm(device, h));
  // Each push adds one part to the name, so this call reads "img_attn.qkv.weight" and its siblings
  // under the block's index.
  auto img_attn = VELUMI_TRY_VALUE(SelfAttention::create(store.push("img_attn"), h, n));
  auto img_norm2 = VELUMI_TRY_VALUE(plain_layer_norm(device, h));
  auto img_mlp = VELUMI_TRY_VALUE(Mlp::create(store.push("img_mlp"), h, m));
  auto txt_norm1 = VELUMI_TRY_VALUE(plain_layer_norm(device, h));
  auto txt_attn = VELUMI_TRY_VALUE(SelfAttention::create(store.push("txt_attn"), h, n));
  auto txt_norm2 = VELUMI_TRY_VALUE(plain_layer_norm(device, h));
  auto txt_mlp = VELUMI_TRY_VALUE(Mlp::create(store.push("txt_mlp"), h, m));
  // The fields are filled by position. The image and text halves have identical types, so a
  // swapped pair would compile and silently exchange the streams' weights.
  return DoubleStreamBlock{std::move(img_norm1), std::move(img_attn), std::move(img_norm2), std::move(img_mlp),
                           std::move(txt_norm1), std::move(txt_attn), std::move(txt_norm2), std::move(txt_mlp)};
}

Result<SingleStreamBlock> single_block(const QuantStore& store, std::int64_t h, std::int64_t m, std::int64_t n) {
  // The rows hold q, k and v (3h) followed by the two MLP halves (2m). SingleStreamBlock::forward
  // slices at the same offsets, so the two must change together.
  auto linear1 = VELUMI_TRY_VALUE(quant_linear(store.push("linear1"), "weight", {3 * h + 2 * m, h}));
  // The input is the attention output (h) beside the gated MLP output (m): 64 + 128 = 192 columns
  // for h 64 and m 128.
  auto linear2 = VELUMI_TRY_VALUE(quant_linear(store.push("linear2"), "weight", {h, h + m}));
  auto norm = VELUMI_TRY_VALUE(QkNorm::create(store.push("norm"), h / n));
  auto pre_norm = VELUMI_TRY_VALUE(plain_layer_norm(store.device(), h));
  return SingleStreamBlock{std::move(linear1), std::move(linear2), std::move(norm), std::move(pre_norm), h, m, n};
}

// The sizes read from the file, with the MLP width every block uses.
struct Detected {
  // The part kept by the finished model; the fields below only steer the building.
  Flux2Config config;
  // Length of the query norm's scale in double block 0.
  std::uint64_t head_dim = 0;
  // Width after the gating, so half the rows of the first MLP matrix.
  std::uint64_t mlp_hidden = 0;
  // Number of consecutive blocks from index 0, as count_blocks finds them.
  std::uint64_t double_count = 0;
  std::uint64_t single_count = 0;
};

// Five tensors settle every size. With img_in [64, 32], an MLP matrix [256, 64] and a norm scale
// of length 32, this gives h 64, an MLP width of 128 and two heads. Block 0 stands for all blocks;
// a later block of another size fails its own shape check.
Result<Detected> detect(const QuantStore& root, std::string_view prefix) {
  const Shape a = VELUMI_TRY_VALUE(probe_shape(root, prefix, "img_in.weight"));
  const Shape b = VELUMI_TRY_VALUE(probe_shape(root, prefix, "txt_in.weight"));
  const Shape c = VELUMI_TRY_VALUE(probe_shape(root, prefix, "final_layer.linear.weight"));
  const Shape m = VELUMI_TRY_VALUE(probe_shape(root, prefix, "double_blocks.0.img_mlp.0.weight"));
  const Shape q = VELUMI_TRY_VALUE(probe_shape(root, prefix, "double_blocks.0.img_attn.norm.query_norm.scale"));
  // The ranks come first because both dimensions of these shapes are indexed below.
  if (a.size() != 2 || b.size() != 2 || c.size() != 2)
    return fail("unexpected Flux2 projection shapes: img_in={}, txt_in={}, final={}", shape_text(a), shape_text(b),
                shape_text(c));
  const std::int64_t h = a[0];
  // Input projections have h rows, while the final layer has h columns, hence the different index
  // for c.
  if (b[0] != h || c[1] != h)
    return fail("inconsistent Flux2 hidden size: img_in={}, txt_in={}, final={}", shape_text(a), shape_text(b),
                shape_text(c));
  // Every later size divides by the hidden size or the head dim.
  if (h <= 0) return fail("invalid Flux2 hidden size {}", h);
  // The rows must split evenly into the gate half and the value half of swiglu.
  if (m.empty() || m[0] % 2 != 0) return fail("unexpected Flux2 MLP shape {}", shape_text(m));
  if (q.empty()) return fail("unexpected Flux2 QK norm shape {}", shape_text(q));
  const std::int64_t d = q[0];
  // Zero is ruled out before the remainder is taken, and the remainder must be zero for the head
  // count h / d to be whole.
  if (d <= 0 || h % d != 0) return fail("invalid Flux2 head dim {} for hidden size {}", d, h);

  Detected detected;
  detected.head_dim = static_cast<std::uint64_t>(d);
  // This can still fail: a head dim that divides h but isn't a multiple of 8 is rejected here.
  detected.config.axes_dim = VELUMI_TRY_VALUE(rope_axes_for_head_dim(detected.head_dim));
  detected.config.in_channels = static_cast<std::uint64_t>(a[1]);
  detected.config.out_channels = static_cast<std::uint64_t>(c[0]);
  detected.config.context_in_dim = static_cast<std::uint64_t>(b[1]);
  detected.config.hidden_size = static_cast<std::uint64_t>(h);
  // Kept as information in the config; the builders use the integer mlp_hidden instead.
  detected.config.mlp_ratio = static_cast<double>(m[0] / 2) / static_cast<double>(h);
  detected.config.num_heads = static_cast<std::uint64_t>(h / d);
  detected.config.theta = kRopeTheta;
  // One tensor per block serves as its marker. The block's other tensors are checked when it is
  // built.
  detected.double_count = count_blocks(root, prefix, "double_blocks", "img_attn.qkv.weight");
  detected.single_count = count_blocks(root, prefix, "single_blocks", "linear1.weight");
  // Both kinds of block are required, so a file with only one of them is refused.
  if (detected.double_count == 0 || detected.single_count == 0)
    return fail("could not detect Flux2 block counts in GGUF: double={}, single={}", detected.double_count,
                detected.single_count);
  // Half the MLP input's rows, in integers: going through h × mlp_ratio in
  // floating point can land one below (h 56, 61 rows of 122).
  detected.mlp_hidden = static_cast<std::uint64_t>(m[0] / 2);
  return detected;
}

}  // namespace

Result<Shape> probe_shape(const QuantStore& root, std::string_view prefix, std::string_view name) {
  // No expected shape is passed, since this runs before any size is known. The rank is for the
  // caller to check.
  auto tensor = VELUMI_TRY_VALUE(root.get_unchecked(prefixed(prefix, name)));
  return tensor->shape;
}

std::uint64_t count_blocks(const QuantStore& root, std::string_view prefix, std::string_view group,
                           std::string_view suffix) {
  // The count is also the next index to look for. With blocks 0, 1 and 3 present, index 2 is
  // missing and the result is 2.
  std::uint64_t count = 0;
  while (root.contains(prefixed(prefix, fmt::format("{}.{}.{}", group, count, suffix)))) ++count;
  return count;
}

Result<std::array<std::uint64_t, 4>> rope_axes_for_head_dim(std::uint64_t head_dim) {
  // The general rule below gives the same four widths for 128.
  if (head_dim == 128) return std::array<std::uint64_t, 4>{32, 32, 32, 32};
  // A multiple of 4 would not be enough: 12 would give quarters of 3, and RopeEmbedder rejects odd
  // widths. A head dim of 32 gives four axes of 8.
  if (head_dim % 8 != 0) return fail("Flux2 head dim must be divisible by 8, got {}", head_dim);
  const std::uint64_t quarter = head_dim / 4;
  // The last axis takes the remainder, which ties the sum to head_dim.
  return std::array<std::uint64_t, 4>{quarter, quarter, quarter, head_dim - 3 * quarter};
}

Result<Modulation> Modulation::create(const QuantStore& store, std::int64_t dim, std::int64_t multiplier) {
  // The multiplier counts vectors of width `dim`, and forward groups them in threes, so it should
  // be a multiple of 3.
  auto lin = VELUMI_TRY_VALUE(quant_linear(store.push("lin"), "weight", {multiplier * dim, dim}));
  return Modulation{std::move(lin), multiplier};
}

Result<QkNorm> QkNorm::create(const QuantStore& store, std::int64_t head_dim) {
  // Query and key have separate scales of the same length; nothing is read for the values.
  auto query = VELUMI_TRY_VALUE(rms_norm(store, "query_norm", head_dim));
  auto key = VELUMI_TRY_VALUE(rms_norm(store, "key_norm", head_dim));
  return QkNorm{std::move(query), std::move(key)};
}

Result<SelfAttention> SelfAttention::create(const QuantStore& store, std::int64_t dim, std::int64_t num_heads) {
  // The division is exact for sizes from detect, where the head count was itself computed as h /
  // d.
  const std::int64_t d = dim / num_heads;
  auto qkv = VELUMI_TRY_VALUE(quant_linear(store.push("qkv"), "weight", {3 * dim, dim}));
  auto norm = VELUMI_TRY_VALUE(QkNorm::create(store.push("norm"), d));
  auto proj = VELUMI_TRY_VALUE(quant_linear(store.push("proj"), "weight", {dim, dim}));
  return SelfAttention{std::move(qkv), std::move(norm), std::move(proj), num_heads};
}

Result<Mlp> Mlp::create(const QuantStore& store, std::int64_t hidden, std::int64_t mlp_hidden) {
  // The names "0" and "2" are the file's own. The first matrix has twice the MLP width because
  // swiglu uses up half of its output.
  auto w_in = VELUMI_TRY_VALUE(quant_linear(store.push("0"), "weight", {2 * mlp_hidden, hidden}));
  auto w_out = VELUMI_TRY_VALUE(quant_linear(store.push("2"), "weight", {hidden, mlp_hidden}));
  return Mlp{std::move(w_in), std::move(w_out)};
}

Result<FinalLayer> FinalLayer::create(const QuantStore& store, std::int64_t out_channels, std::int64_t hidden) {
  auto norm_final = VELUMI_TRY_VALUE(plain_layer_norm(store.device(), hidden));
  auto out = VELUMI_TRY_VALUE(quant_linear(store.push("linear"), "weight", {out_channels, hidden}));
  // Two vectors of width h, shift then scale, as FinalLayer::forward splits them.
  auto ada = VELUMI_TRY_VALUE(quant_linear(store.push("adaLN_modulation").push("1"), "weight", {2 * hidden, hidden}));
  return FinalLayer{std::move(norm_final), std::move(out), std::move(ada)};
}

Result<Flux2Transformer> Flux2Transformer::load(const std::filesystem::path& path, const ComputeDevice& device) {
  auto root = VELUMI_TRY_VALUE(QuantStore::open(path, device));
  // The bare name is tried first. With no prefix the root serves both as the store for weights and
  // as the one for probing.
  if (root.contains("img_in.weight")) return create(root, root, "");
  for (std::string_view prefix : kPrefixes)
    if (root.contains(prefixed(prefix, "img_in.weight"))) return create(root.push(prefix), root, prefix);
  return fail("could not find Flux2 img_in.weight in GGUF");
}

// `store` resolves names relative to the prefix, while `root` needs the prefix in front. Passing a
// store that isn't pushed to the same prefix would probe one set of tensors and load another.
Result<Flux2Transformer> Flux2Transformer::create(const QuantStore& store, const QuantStore& root,
                                                  std::string_view prefix) {
  const Detected detected = VELUMI_TRY_VALUE(detect(root, prefix));
  const Flux2Config& config = detected.config;
  // Sizes are unsigned in the config but signed in tensor shapes, so they are converted once here.
  const auto h = static_cast<std::int64_t>(config.hidden_size);
  const auto m = static_cast<std::int64_t>(detected.mlp_hidden);
  const auto n = static_cast<std::int64_t>(config.num_heads);

  auto img_in = VELUMI_TRY_VALUE(quant_linear(store.push("img_in"), "weight", {h, static_cast<std::int64_t>(config.in_channels)}));
  auto txt_in =
      VELUMI_TRY_VALUE(quant_linear(store.push("txt_in"), "weight", {h, static_cast<std::int64_t>(config.context_in_dim)}));
  const QuantStore time = store.push("time_in");
  // The input width is fixed, not probed: it must equal the 128 cosines plus 128 sines of
  // sinusoidal_time_embedding.
  auto in_layer = VELUMI_TRY_VALUE(quant_linear(time.push("in_layer"), "weight", {h, kTimeEmbeddingWidth}));
  auto out_layer = VELUMI_TRY_VALUE(quant_linear(time.push("out_layer"), "weight", {h, h}));
  // Six vectors make two triples, one for the attention and one for the MLP of a double block. The
  // single blocks need one triple, hence 3 below.
  auto mod_img = VELUMI_TRY_VALUE(Modulation::create(store.push("double_stream_modulation_img"), h, 6));
  auto mod_txt = VELUMI_TRY_VALUE(Modulation::create(store.push("double_stream_modulation_txt"), h, 6));
  auto mod_single = VELUMI_TRY_VALUE(Modulation::create(store.push("single_stream_modulation"), h, 3));

  // Blocks are appended in index order, which is the order in which the forward pass runs them.
  std::vector<DoubleStreamBlock> doubles;
  for (std::uint64_t i = 0; i < detected.double_count; ++i)
    doubles.push_back(VELUMI_TRY_VALUE(double_block(store.push("double_blocks").push(i), h, m, n)));
  std::vector<SingleStreamBlock> singles;
  for (std::uint64_t j = 0; j < detected.single_count; ++j)
    singles.push_back(VELUMI_TRY_VALUE(single_block(store.push("single_blocks").push(j), h, m, n)));
  auto final_layer = VELUMI_TRY_VALUE(
      FinalLayer::create(store.push("final_layer"), static_cast<std::int64_t>(config.out_channels), h));

  Flux2Transformer transformer(std::move(img_in), std::move(txt_in), TimeEmbedder{std::move(in_layer), std::move(out_layer)},
                               std::move(mod_img), std::move(mod_txt), std::move(mod_single), std::move(final_layer),
                               store.device());
  // The constructor takes neither the blocks nor the rotary table nor the config, so these four
  // assignments must happen before the model is returned. Without the third, the axis widths would
  // stay zero and the table would be empty.
  transformer.double_blocks_ = std::move(doubles);
  transformer.single_blocks_ = std::move(singles);
  transformer.rope_ = RopeEmbedder{config.axes_dim, kRopeTheta};
  transformer.config_ = config;
  return transformer;
}

}  // namespace velumi::ml::flux2_klein
