/*
 * Turns token ids and image-encoder states into hidden states, then into vocabulary scores. `load`
 * checks the configuration and fills the layers; the other methods are const and keep nothing
 * between calls. `forward` projects the encoder states to one key/value pair per block, runs
 * `hidden_states` and passes the result to the head. A caller may take these steps itself and
 * reuse the pairs, which do not depend on the token ids, but then has to handle tensor exceptions
 * that `forward` returns as errors.
 */
#include "ml/manga_ocr/bert_text_decoder.h"

#include <cmath>
#include <string>

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::manga_ocr {

GeluKind gelu_kind(BertHiddenAct act) { return act == BertHiddenAct::Gelu ? GeluKind::Erf : GeluKind::Tanh; }

at::Tensor gelu(const at::Tensor& x, GeluKind kind) { return at::gelu(x, kind == GeluKind::Erf ? "none" : "tanh"); }

at::Tensor bert_softmax_f32(const at::Tensor& scores) {
  if (scores.scalar_type() == at::kFloat) return at::softmax(scores, -1);
  // The weights go back to the scores' type because the caller multiplies them with the values,
  // and `matmul` wants both sides in one type.
  return at::softmax(scores.to(at::kFloat), -1).to(scores.scalar_type());
}

at::Tensor split_heads(std::int64_t heads, std::int64_t head_size, const at::Tensor& x) {
  // With 2 heads of 3, [1, 4, 6] becomes [1, 4, 2, 3] and then [1, 2, 4, 3]. Reshaping straight to
  // the last shape would mix numbers of different positions, hence the transpose.
  return x.reshape({x.size(0), x.size(1), heads, head_size}).transpose(1, 2).contiguous();
}

at::Tensor additive_attention_mask(const std::optional<at::Tensor>& mask, std::int64_t length, c10::ScalarType dtype,
                                   c10::Device device) {
  // A given mask changes type only and stays on its device. The default has a single row, which
  // broadcasts over the batch.
  at::Tensor m = mask ? mask->to(dtype) : at::ones({1, length}, at::TensorOptions().dtype(dtype).device(device));
  // A row 1, 1, 0 becomes 0, 0, −10000; once added to the scores, the last position's softmax
  // weight underflows to 0. The value is finite and fits a 16-bit float, so a row with no real
  // position gives ordinary weights (the equal shift cancels) where minus infinity would give NaN.
  return (1.0 - m.unsqueeze(1).unsqueeze(2)) * -10000.0;
}

KeyValue AttentionBlock::project_key_value(const at::Tensor& states) const {
  return {split_heads(heads, head_size, key.forward(states)), split_heads(heads, head_size, value.forward(states))};
}

KeyValue AttentionBlock::project_encoder_key_value(const at::Tensor& states) const {
  return {split_heads(heads, head_size, key.forward_positions(states)),
          split_heads(heads, head_size, value.forward_positions(states))};
}

at::Tensor AttentionBlock::forward(const at::Tensor& x, const at::Tensor& mask,
                                   const std::optional<at::Tensor>& encoder_states) const {
  return forward(x, mask, project_key_value(encoder_states ? *encoder_states : x));
}

at::Tensor AttentionBlock::forward(const at::Tensor& x, const at::Tensor& mask, const KeyValue& kv) const {
  const at::Tensor q = split_heads(heads, head_size, query.forward(x));
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_size));
  // Scores are [batch, heads, len of x, len of keys], and the mask's two axes of length 1 spread
  // it over heads and query positions. The scale is 1/8 for a head size of 64; it keeps the dot
  // products from growing with the head size and saturating the softmax.
  at::Tensor scores = at::matmul(q, kv.key.transpose(-1, -2)) * scale + mask;
  at::Tensor context = at::matmul(bert_softmax_f32(scores), kv.value);
  // Undoes `split_heads`: the heads go back beside each other within each position before they are
  // joined into one axis.
  context = context.transpose(1, 2).contiguous().reshape({x.size(0), x.size(1), heads * head_size});
  return output_norm.forward(output.forward(context) + x);
}

// The hidden size is shared out among the heads, so 768 with 12 heads gives a head size of 64. The
// head count must not be 0 here; `BertTextDecoder::load` checks that before it calls.
Result<AttentionBlock> load_attention_block(WeightStore weights, const BertConfig& config) {
  const auto hidden = static_cast<std::int64_t>(config.hidden_size);
  AttentionBlock block;
  block.heads = static_cast<std::int64_t>(config.num_attention_heads);
  block.head_size = hidden / block.heads;
  const std::int64_t width = block.heads * block.head_size;
  const WeightStore self = weights.at("self");
  block.query = VELUMI_TRY_VALUE(load_linear(hidden, width, self.at("query")));
  block.key = VELUMI_TRY_VALUE(load_linear(hidden, width, self.at("key")));
  block.value = VELUMI_TRY_VALUE(load_linear(hidden, width, self.at("value")));
  block.output = VELUMI_TRY_VALUE(load_linear(hidden, hidden, weights.at("output").at("dense")));
  block.output_norm = VELUMI_TRY_VALUE(load_layer_norm(hidden, config.layer_norm_eps, weights.at("output").at("LayerNorm")));
  return block;
}

// Works on the last axis only, so a caller can pass just the positions it wants scored: [batch, 1,
// hidden] gives [batch, 1, vocab_size]. The results are raw logits, with no softmax applied.
at::Tensor TokenHead::forward(const at::Tensor& hidden) const {
  at::Tensor t = norm.forward(gelu(transform.forward(hidden), gelu_kind));
  return decoder.forward(t) + bias;
}

Result<BertTextDecoder> BertTextDecoder::load(const WeightStore& weights, const BertConfig& config) {
  const std::uint32_t pad = config.pad_token_id.value_or(0);
  // The pad id is checked and then dropped, since padding reaches the decoder through the masks.
  // An absent id is tested as 0, so an empty vocabulary fails here too.
  if (pad >= config.vocab_size) return fail("pad_token_id {} is outside of vocab", pad);
  if (config.num_attention_heads == 0) return fail("num_attention_heads must be at least 1");

  const auto hidden = static_cast<std::int64_t>(config.hidden_size);
  const auto vocab = static_cast<std::int64_t>(config.vocab_size);
  const auto inner = static_cast<std::int64_t>(config.intermediate_size);
  const GeluKind kind = gelu_kind(config.hidden_act);
  const WeightStore bert = weights.at("bert");

  BertTextDecoder decoder;
  // Kept for the default masks, which have to be created where the weights are.
  decoder.device_ = torch_device(weights.device());
  {
    const WeightStore e = bert.at("embeddings");
    DecoderEmbeddings& emb = decoder.embeddings_;
    emb.word = VELUMI_TRY_VALUE(e.at("word_embeddings").get("weight", {vocab, hidden}));
    emb.position = VELUMI_TRY_VALUE(
        e.at("position_embeddings").get("weight", {static_cast<std::int64_t>(config.max_position_embeddings), hidden}));
    emb.token_type = VELUMI_TRY_VALUE(
        e.at("token_type_embeddings").get("weight", {static_cast<std::int64_t>(config.type_vocab_size), hidden}));
    emb.norm = VELUMI_TRY_VALUE(load_layer_norm(hidden, config.layer_norm_eps, e.at("LayerNorm")));
  }
  const WeightStore layers = bert.at("encoder").at("layer");
  // Blocks are stored in the order of their number in the weight names. That is the order they run
  // in, and the index that pairs them with their entry in `cross`.
  for (std::uint64_t n = 0; n < config.num_hidden_layers; ++n) {
    const WeightStore layer = layers.at(std::to_string(n));
    DecoderBlock block;
    block.crossattention = VELUMI_TRY_VALUE(load_attention_block(layer.at("crossattention"), config));
    block.attention = VELUMI_TRY_VALUE(load_attention_block(layer.at("attention"), config));
    block.intermediate = VELUMI_TRY_VALUE(load_linear(hidden, inner, layer.at("intermediate").at("dense")));
    block.gelu_kind = kind;
    block.output = VELUMI_TRY_VALUE(load_linear(inner, hidden, layer.at("output").at("dense")));
    block.output_norm = VELUMI_TRY_VALUE(load_layer_norm(hidden, config.layer_norm_eps, layer.at("output").at("LayerNorm")));
    decoder.blocks_.push_back(std::move(block));
  }
  {
    const WeightStore p = weights.at("cls").at("predictions");
    TokenHead& head = decoder.head_;
    head.transform = VELUMI_TRY_VALUE(load_linear(hidden, hidden, p.at("transform").at("dense")));
    head.gelu_kind = kind;
    head.norm = VELUMI_TRY_VALUE(load_layer_norm(hidden, config.layer_norm_eps, p.at("transform").at("LayerNorm")));
    head.decoder = VELUMI_TRY_VALUE(load_linear(hidden, vocab, p.at("decoder")));
    head.bias = VELUMI_TRY_VALUE(p.get("bias", {vocab}));
  }
  return decoder;
}

// Each block has its own key and value projections, so the encoder states are projected once per
// block and entry n fits block n alone. The list has to be computed again when the encoder states
// change.
std::vector<KeyValue> BertTextDecoder::cross_key_values(const at::Tensor& encoder_hidden_states) const {
  std::vector<KeyValue> cross;
  cross.reserve(blocks_.size());
  for (const DecoderBlock& block : blocks_)
    cross.push_back(block.crossattention.project_encoder_key_value(encoder_hidden_states));
  return cross;
}

at::Tensor BertTextDecoder::hidden_states(const at::Tensor& input_ids, const at::Tensor& token_type_ids,
                                          const std::optional<at::Tensor>& attention_mask,
                                          const std::vector<KeyValue>& cross,
                                          const std::optional<at::Tensor>& encoder_attention_mask) const {
  // Checked because a tensor with a third axis would still answer `size(1)` and fail later with a
  // less clear message.
  TORCH_CHECK(input_ids.dim() == 2, "input_ids must have two axes, got ", input_ids.dim());
  const std::int64_t seq = input_ids.size(1);
  // Positions count from 0 on every call, so 4 tokens give [[0, 1, 2, 3]]. A caller that generates
  // text must therefore pass the whole sequence so far, not the newest token alone, and no more
  // tokens than the position table has rows. The ids' options put the result on their device.
  const at::Tensor positions = at::arange(seq, input_ids.options().dtype(at::kLong)).unsqueeze(0);
  at::Tensor x = at::embedding(embeddings_.word, input_ids) + at::embedding(embeddings_.token_type, token_type_ids);
  x = embeddings_.norm.forward(x + at::embedding(embeddings_.position, positions));
  trace(x, "decoder.embeddings");

  // Keys are [batch, heads, len, head_size], so axis 2 is the encoder length. It matters only when
  // no encoder mask is given; without blocks the length is 0 and the loop below never uses the
  // mask.
  const std::int64_t enc_len = cross.empty() ? 0 : cross.front().key.size(2);
  const at::Tensor self_mask = additive_attention_mask(attention_mask, seq, x.scalar_type(), device_);
  const at::Tensor cross_mask = additive_attention_mask(encoder_attention_mask, enc_len, x.scalar_type(), device_);
  // `cross` must hold an entry for every block, as `cross[n]` is not bounds-checked. Both masks
  // are built once above, in the type of `x`, and shared by the blocks.
  for (std::size_t n = 0; n < blocks_.size(); ++n) {
    const DecoderBlock& block = blocks_[n];
    const at::Tensor s = block.attention.forward(x, self_mask, std::nullopt);
    const at::Tensor r = block.crossattention.forward(s, cross_mask, cross[n]);
    const at::Tensor h = gelu(block.intermediate.forward(r), block.gelu_kind);
    // The two attentions add their input and normalise inside `AttentionBlock::forward`; the
    // feed-forward part does it here, with `r` as the residual.
    x = block.output_norm.forward(block.output.forward(h) + r);
    trace(x, "decoder.layer", static_cast<std::int64_t>(n));
  }
  return x;
}

Result<at::Tensor> BertTextDecoder::forward(const at::Tensor& input_ids, const at::Tensor& token_type_ids,
                                            const std::optional<at::Tensor>& attention_mask,
                                            const at::Tensor& encoder_hidden_states,
                                            const std::optional<at::Tensor>& encoder_attention_mask) const {
  // Covers the projection, the blocks and the head together, so the axis check in `hidden_states`
  // also comes back as an error and not as an exception.
  return tensor_try([&] {
    const at::Tensor x = hidden_states(input_ids, token_type_ids, attention_mask,
                                       cross_key_values(encoder_hidden_states), encoder_attention_mask);
    return head_.forward(x);
  });
}

}  // namespace velumi::ml::manga_ocr
