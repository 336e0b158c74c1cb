#pragma once
// The manga recogniser's text decoder: a BERT-style transformer that, given
// the token ids so far and the image encoder's states, scores the vocabulary
// at every position. Word, position and token-type embeddings; a stack of
// blocks, each self-attention, cross-attention over the image states and a
// feed-forward layer (post-norm, residual around each); a prediction head.
//
// Self-attention is masked by padding only (no look-ahead mask): a position
// sees every real token of its row, later ones included.
//
// Weights under "decoder": bert.embeddings.*, bert.encoder.layer.N.*,
// cls.predictions.* (names in bert_text_decoder.cpp).

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/weights/weight_store.h"
#include "ml/manga_ocr/config.h"

namespace velumi::ml::manga_ocr {

// "gelu" is the exact GELU; every other `hidden_act`, the tanh approximation.
enum class GeluKind : std::uint8_t { Erf, Tanh };

GeluKind gelu_kind(BertHiddenAct act);
at::Tensor gelu(const at::Tensor& x, GeluKind kind);

// Softmax over the last axis computed in 32-bit floats; other types are
// converted there and back.
at::Tensor bert_softmax_f32(const at::Tensor& scores);

// [batch, len, heads · head_size] → [batch, heads, len, head_size], contiguous.
at::Tensor split_heads(std::int64_t heads, std::int64_t head_size, const at::Tensor& x);

// (1 − M) · −10000 as [batch, 1, 1, len] in `dtype`; no mask: a [1, 1, 1, len]
// of zeros on `device`.
at::Tensor additive_attention_mask(const std::optional<at::Tensor>& mask, std::int64_t length,
                                   c10::ScalarType dtype, c10::Device device);

// Keys and values of one attention, split into heads: [batch, heads, len, head_size].
struct KeyValue {
  at::Tensor key;
  at::Tensor value;
};

// One attention sub-layer; the same type serves self- and cross-attention.
struct AttentionBlock {
  Linear query;
  Linear key;
  Linear value;
  std::int64_t heads = 0;
  std::int64_t head_size = 0;
  Linear output;
  LayerNorm output_norm;

  // The projections of `states` (the encoder's, for cross-attention).
  KeyValue project_key_value(const at::Tensor& states) const;
  // The same over the encoder's states, all positions of all crops as one
  // 1 × 1 convolution, which beats the matrix product at that size; results
  // agree to rounding.
  KeyValue project_encoder_key_value(const at::Tensor& states) const;
  // output_norm(output(attention(x, kv)) + x); keys and values from
  // `encoder_states` when given, else from x.
  at::Tensor forward(const at::Tensor& x, const at::Tensor& mask,
                     const std::optional<at::Tensor>& encoder_states) const;
  // The same with the keys and values already projected.
  at::Tensor forward(const at::Tensor& x, const at::Tensor& mask, const KeyValue& kv) const;
};

Result<AttentionBlock> load_attention_block(WeightStore weights, const BertConfig& config);

struct DecoderBlock {
  AttentionBlock crossattention;
  AttentionBlock attention;
  Linear intermediate;
  GeluKind gelu_kind = GeluKind::Erf;
  Linear output;
  LayerNorm output_norm;
};

struct DecoderEmbeddings {
  at::Tensor word;        // [vocab_size, hidden]
  at::Tensor position;    // [max_position_embeddings, hidden]
  at::Tensor token_type;  // [type_vocab_size, hidden]
  LayerNorm norm;
};

struct TokenHead {
  Linear transform;
  GeluKind gelu_kind = GeluKind::Erf;
  LayerNorm norm;
  Linear decoder;   // hidden → vocab_size, with its own bias
  at::Tensor bias;  // [vocab_size], added as well

  at::Tensor forward(const at::Tensor& hidden) const;
};

class BertTextDecoder {
 public:
  // `weights` positioned at the decoder's prefix. Fails with "pad_token_id
  // {} is outside of vocab" before reading anything when the pad id (0 when
  // absent) is not below `vocab_size`, and with "num_attention_heads must be
  // at least 1" for a configuration without heads.
  static Result<BertTextDecoder> load(const WeightStore& weights, const BertConfig& config);

  // input_ids and token_type_ids [batch, seq] (integers); attention_mask
  // [batch, seq] and encoder_attention_mask [batch, enc_len], 1 real and 0
  // padding, absent meaning all ones; encoder_hidden_states [batch, enc_len,
  // hidden]. Result: logits [batch, seq, vocab_size]. Tensor engine errors
  // are returned as they are.
  Result<at::Tensor> forward(const at::Tensor& input_ids, const at::Tensor& token_type_ids,
                             const std::optional<at::Tensor>& attention_mask,
                             const at::Tensor& encoder_hidden_states,
                             const std::optional<at::Tensor>& encoder_attention_mask) const;

  // The pieces of `forward` for generation, which projects the encoder
  // states of the cross-attentions once per call and scores only the
  // positions it reads. `cross_key_values` gives one entry per block.
  std::vector<KeyValue> cross_key_values(const at::Tensor& encoder_hidden_states) const;
  // The last block's states [batch, seq, hidden].
  at::Tensor hidden_states(const at::Tensor& input_ids, const at::Tensor& token_type_ids,
                           const std::optional<at::Tensor>& attention_mask, const std::vector<KeyValue>& cross,
                           const std::optional<at::Tensor>& encoder_attention_mask) const;
  const TokenHead& head() const { return head_; }

  std::int64_t vocab_size() const { return embeddings_.word.size(0); }
  std::int64_t max_positions() const { return embeddings_.position.size(0); }

 private:
  c10::Device device_ = c10::Device(c10::kCPU);
  DecoderEmbeddings embeddings_;
  std::vector<DecoderBlock> blocks_;
  TokenHead head_;
};

}  // namespace velumi::ml::manga_ocr
