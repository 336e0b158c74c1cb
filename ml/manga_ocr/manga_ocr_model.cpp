/*
 * Loads the encoder-decoder network and generates token ids from pixels. `encode` runs the image
 * encoder once for a batch: patches and a class token, then the layers, then a final norm.
 * `generate` derives the decoder's cross-attention keys and values from those states once, then
 * loops: feed the rows written so far, take the best next id for each, drop the rows that ended.
 * The list of active rows, the cross-attention tensors and their mask share one row order and have
 * to shrink together.
 */
#include "ml/manga_ocr/manga_ocr_model.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <ATen/ATen.h>

#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::manga_ocr {
namespace {

using Kind = ActivationFunction::Kind;

// "weight" [out, in], then "bias" [out] when `with_bias`.
Result<Linear> load_projection(std::int64_t in, std::int64_t out, bool with_bias, WeightStore weights) {
  // Without a bias the weight is fetched directly, still checked against [out, in], and the bias
  // stays empty.
  if (with_bias) return load_linear(in, out, weights);
  return Linear{VELUMI_TRY_VALUE(weights.get("weight", {out, in})), std::nullopt};
}

// `width` is heads × head size, the joint width of the query, key and value projections; `inner`
// is the width between the two feed-forward projections.
Result<VitLayer> load_vit_layer(WeightStore weights, std::int64_t hidden, std::int64_t width, std::int64_t inner,
                                double eps, bool qkv_bias) {
  VitLayer layer;
  // The doubled "attention" is part of the tensor names: query, key and value sit under
  // "attention.attention", the output projection under "attention.output".
  const WeightStore self = weights.at("attention").at("attention");
  layer.query = VELUMI_TRY_VALUE(load_projection(hidden, width, qkv_bias, self.at("query")));
  layer.key = VELUMI_TRY_VALUE(load_projection(hidden, width, qkv_bias, self.at("key")));
  layer.value = VELUMI_TRY_VALUE(load_projection(hidden, width, qkv_bias, self.at("value")));
  // `qkv_bias` governs only the three projections above; the remaining ones are loaded the same
  // way whatever it says.
  layer.attention_output = VELUMI_TRY_VALUE(load_linear(hidden, hidden, weights.at("attention").at("output").at("dense")));
  layer.intermediate = VELUMI_TRY_VALUE(load_linear(hidden, inner, weights.at("intermediate").at("dense")));
  layer.output = VELUMI_TRY_VALUE(load_linear(inner, hidden, weights.at("output").at("dense")));
  layer.layernorm_before = VELUMI_TRY_VALUE(load_layer_norm(hidden, eps, weights.at("layernorm_before")));
  layer.layernorm_after = VELUMI_TRY_VALUE(load_layer_norm(hidden, eps, weights.at("layernorm_after")));
  return layer;
}

}  // namespace

at::Tensor activation(const at::Tensor& x, const ActivationFunction& act) {
  switch (act.kind) {
    case Kind::gelu: return at::gelu(x);
    case Kind::newgelu:
    // Both names mean the tanh approximation, whose values differ slightly from the exact form
    // used for `gelu`.
    case Kind::gelupytorchtanh: return at::gelu(x, "tanh");
    case Kind::relu: return at::relu(x);
    case Kind::relu2: return at::relu(x).square();
    case Kind::relu6: return at::clamp(x, 0.0, 6.0);
    case Kind::silu:
    case Kind::swish: return at::silu(x);
    case Kind::sigmoid: return at::sigmoid(x);
    case Kind::hardsigmoid: return at::hardsigmoid(x);
    case Kind::swiglu: {
      // The last axis is split in two and one half gates the other, so the result is half as wide
      // as x.
      auto halves = x.chunk(2, -1);
      return at::silu(halves[0]) * halves[1];
    }
    case Kind::mish: return at::mish(x);
    case Kind::hardswish: return at::hardswish(x);
    case Kind::elu: return at::elu(x, act.parameter);
    case Kind::leakyrelu: return at::leaky_relu(x, act.parameter);
  }
  // A kind without a case leaves x unchanged.
  return x;
}

at::Tensor VitEmbeddings::forward(const at::Tensor& pixel_values) const {
  // The convolution's [B, H, rows, columns] becomes [B, N, H], patches in row order. A 224-pixel
  // side with patches of 16 gives 14 × 14 = 196 of them.
  at::Tensor patches = projection.forward(pixel_values).flatten(2).transpose(1, 2);
  // `expand` repeats the one learned token over the batch as a view, without copying it.
  at::Tensor cls = cls_token.expand({patches.size(0), 1, cls_token.size(2)});
  // The class token has to come first, since position embedding 0 belongs to it. The sum
  // broadcasts over the batch, and the sequence length must match the table: 197 for 196 patches.
  return at::cat({cls, patches}, 1) + position_embeddings;
}

Result<MangaOcrModel> MangaOcrModel::load(const VisionEncoderDecoderConfig& config, const WeightStore& weights) {
  const ViTConfig& vit = config.encoder;
  // Both checks must precede the integer divisions below, which would otherwise divide by zero.
  if (vit.num_attention_heads == 0) return fail("num_attention_heads must be at least 1");
  if (vit.patch_size == 0) return fail("patch_size must be at least 1");
  const auto hidden = static_cast<std::int64_t>(vit.hidden_size);
  const auto patch = static_cast<std::int64_t>(vit.patch_size);
  // Whole patches per side, the remainder discarded: 224 / 16 = 14. The position table loaded
  // below must then have 14 · 14 + 1 = 197 entries.
  const auto per_side = static_cast<std::int64_t>(vit.image_size / vit.patch_size);

  MangaOcrModel model;
  model.heads_ = static_cast<std::int64_t>(vit.num_attention_heads);
  // For example, 768 hidden values over 12 heads give 64 per head.
  model.head_size_ = hidden / model.heads_;
  model.hidden_act_ = vit.hidden_act;
  const WeightStore encoder = weights.at("encoder");
  {
    const WeightStore e = encoder.at("embeddings");
    model.embeddings_.cls_token = VELUMI_TRY_VALUE(e.get("cls_token", {1, 1, hidden}));
    model.embeddings_.projection = VELUMI_TRY_VALUE(load_conv2d(static_cast<std::int64_t>(vit.num_channels), hidden, patch,
                                                                {.stride = patch}, e.at("patch_embeddings").at("projection")));
    model.embeddings_.position_embeddings =
        VELUMI_TRY_VALUE(e.get("position_embeddings", {1, per_side * per_side + 1, hidden}));
  }
  const WeightStore layers = encoder.at("encoder").at("layer");
  // Layers are stored under their decimal index from "0"; pushing them in that order makes it the
  // order `encode` runs them in.
  for (std::uint64_t i = 0; i < vit.num_hidden_layers; ++i)
    model.encoder_.push_back(VELUMI_TRY_VALUE(load_vit_layer(layers.at(std::to_string(i)), hidden,
                                                             model.heads_ * model.head_size_,
                                                             static_cast<std::int64_t>(vit.intermediate_size),
                                                             vit.layer_norm_eps, vit.qkv_bias)));
  model.layernorm_ = VELUMI_TRY_VALUE(load_layer_norm(hidden, vit.layer_norm_eps, encoder.at("layernorm")));
  model.decoder_ = VELUMI_TRY_VALUE(BertTextDecoder::load(weights.at("decoder"), config.decoder));
  // The length limit and the three token ids come from the top level of the configuration, not
  // from its decoder section.
  model.max_length_ = config.max_length;
  model.decoder_start_token_id_ = config.decoder_start_token_id;
  model.eos_token_id_ = config.eos_token_id;
  model.pad_token_id_ = config.pad_token_id;
  return model;
}

std::uint64_t MangaOcrModel::step_limit() const {
  // A step feeds the row so far and appends one id, so step s (from 0) feeds s + 1 positions.
  // Capping the steps at the table size keeps the input within it; the id appended by the last
  // step is never fed back.
  return std::min<std::uint64_t>(max_length_, static_cast<std::uint64_t>(decoder_.max_positions()));
}

// Every projection runs over all patches of all crops at once, as a 1 × 1
// convolution: faster than the matrix product at these sizes
// (bench/linear_layers_bench.cpp).
at::Tensor MangaOcrModel::encoder_layer(const VitLayer& layer, const at::Tensor& x) const {
  // The norm is applied before attention, while the residual sum below adds the unnormalised x.
  const at::Tensor a = layer.layernorm_before.forward(x);
  const at::Tensor q = split_heads(heads_, head_size_, layer.query.forward_positions(a));
  const at::Tensor k = split_heads(heads_, head_size_, layer.key.forward_positions(a));
  const at::Tensor v = split_heads(heads_, head_size_, layer.value.forward_positions(a));
  // Dividing by the root of the head size (8 for 64) keeps the scores from growing with it, which
  // would push the softmax towards a single position.
  const at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) / std::sqrt(static_cast<double>(head_size_));
  at::Tensor context = at::matmul(at::softmax(scores, -1), v);
  // Heads go back behind the positions before they are merged; reshaping without the transpose
  // would mix values of different positions. The transposed tensor is not contiguous, hence
  // `reshape` and not `view`.
  context = context.transpose(1, 2).reshape({x.size(0), x.size(1), heads_ * head_size_});
  const at::Tensor y = x + layer.attention_output.forward_positions(context);
  const at::Tensor h =
      activation(layer.intermediate.forward_positions(layer.layernorm_after.forward(y)), hidden_act_);
  return y + layer.output.forward_positions(h);
}

Result<at::Tensor> MangaOcrModel::encode(const at::Tensor& pixel_values) const {
  return tensor_try([&] {
    at::Tensor x = embeddings_.forward(pixel_values);
    trace(x, "encoder.embeddings");
    for (std::size_t i = 0; i < encoder_.size(); ++i) {
      // Checked before each layer, so a cancelled call does not have to run the whole encoder.
      throw_if_cancelled();
      x = encoder_layer(encoder_[i], x);
      trace(x, "encoder.layer", static_cast<std::int64_t>(i));
    }
    x = layernorm_.forward(x);
    trace(x, "encoder.out");
    return x;
  });
}

Result<std::vector<TokenIds>> MangaOcrModel::generate(const at::Tensor& pixel_values) const {
  // A tensor without dimensions has no `size(0)` and counts as an empty batch.
  const std::int64_t batch = pixel_values.dim() > 0 ? pixel_values.size(0) : 0;
  std::vector<TokenIds> rows(static_cast<std::size_t>(batch), TokenIds{decoder_start_token_id_});
  if (batch == 0) return rows;
  const at::Tensor states = VELUMI_TRY_VALUE(encode(pixel_values));

  auto run = [&] {
    const at::TensorOptions on_device = at::TensorOptions().device(states.device());
    // The image states stay the same during generation, so their keys and values are computed once
    // and reused by each step.
    std::vector<KeyValue> cross = decoder_.cross_key_values(states);
    // Rows still being written; a finished row is no longer fed to the
    // decoder (its padding would be masked anyway, so the others' scores do
    // not depend on it).
    std::vector<std::int64_t> active(static_cast<std::size_t>(batch));
    // `active[i]` is the crop that decoder row i writes for. At first the two numbers are equal;
    // they part once a row finishes.
    for (std::int64_t b = 0; b < batch; ++b) active[static_cast<std::size_t>(b)] = b;
    // All ones, since each crop yields the same number of encoder states and none is padding.
    at::Tensor cross_mask = at::ones({batch, states.size(1)}, on_device.dtype(at::kFloat));

    for (std::uint64_t step = 0; step < step_limit(); ++step) {
      throw_if_cancelled();
      const auto count = static_cast<std::int64_t>(active.size());
      std::size_t longest = 0;
      // Each active row has gained one id per step, so the width comes to step + 1.
      for (std::int64_t b : active) longest = std::max(longest, rows[static_cast<std::size_t>(b)].size());
      const auto width = static_cast<std::int64_t>(longest);

      // Built on the CPU because the accessors write to host memory directly; the tensors move to
      // the states' device once filled.
      at::Tensor ids = at::full({count, width}, static_cast<std::int64_t>(pad_token_id_), at::kLong);
      at::Tensor mask = at::zeros({count, width}, at::kFloat);
      at::Tensor last = at::empty({count}, at::kLong);
      auto ids_at = ids.accessor<std::int64_t, 2>();
      auto mask_at = mask.accessor<float, 2>();
      auto last_at = last.accessor<std::int64_t, 1>();
      for (std::int64_t i = 0; i < count; ++i) {
        const TokenIds& row = rows[static_cast<std::size_t>(active[static_cast<std::size_t>(i)])];
        for (std::size_t j = 0; j < row.size(); ++j) {
          ids_at[i][static_cast<std::int64_t>(j)] = row[j];
          mask_at[i][static_cast<std::int64_t>(j)] = 1.0f;
        }
        last_at[i] = static_cast<std::int64_t>(row.size()) - 1;
      }
      const at::Tensor input_ids = ids.to(states.device());
      // The whole prefix goes through the decoder at each step; only the cross-attention keys and
      // values are carried over.
      const at::Tensor hidden = decoder_.hidden_states(input_ids, at::zeros_like(input_ids), mask.to(states.device()),
                                                       cross, cross_mask);
      // Only the last real position of each row is scored.
      const at::Tensor rows_index = at::arange(count, on_device.dtype(at::kLong));
      // Pairs row i with its own last position, giving one state per row: with 2 rows of 5 ids it
      // reads [0, 4] and [1, 4].
      const at::Tensor read = hidden.index({rows_index, last.to(states.device())});
      // Greedy choice: the highest score wins, with no sampling. The ids return to the CPU for the
      // accessor.
      const at::Tensor next = decoder_.head().forward(read).to(at::kFloat).argmax(-1).to(at::kCPU);
      auto next_at = next.accessor<std::int64_t, 1>();

      bool extended = false;
      std::vector<std::int64_t> still;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t b = active[static_cast<std::size_t>(i)];
        const auto id = static_cast<std::uint32_t>(next_at[i]);
        // Appended before the end test, so a finished row keeps its end token.
        rows[static_cast<std::size_t>(b)].push_back(id);
        if (id == eos_token_id_) continue;
        extended = true;
        // Stores the decoder row i, not the crop b, because the tensors below are selected by
        // decoder row.
        still.push_back(i);
      }
      // Also keeps the selection below from running with no rows left.
      if (!extended) break;
      // With active {0, 2, 5} and the middle row ended, `still` is {0, 2} and `active` becomes {0,
      // 5}. Skipping any of the three updates would pair a row with another crop's image states.
      if (static_cast<std::int64_t>(still.size()) != count) {
        const at::Tensor keep = at::tensor(still, at::kLong).to(states.device());
        for (KeyValue& kv : cross) kv = {kv.key.index_select(0, keep), kv.value.index_select(0, keep)};
        cross_mask = cross_mask.index_select(0, keep);
        std::vector<std::int64_t> next_active;
        for (std::int64_t i : still) next_active.push_back(active[static_cast<std::size_t>(i)]);
        active = std::move(next_active);
      }
    }
  };
  // An error or a cancellation part way returns here, and the partly written rows are dropped.
  VELUMI_TRY(tensor_try(run));
  return rows;
}

}  // namespace velumi::ml::manga_ocr
