#pragma once
// The manga recogniser's network: a ViT image encoder that turns a square
// crop into a sequence of states once, and the BERT text decoder that writes
// the text from them greedily, one token a step.
//
//   auto model = MangaOcrModel::load(config, weights);   // weights at the file's root
//   auto ids = model->generate(pixel_values);            // [B, K, S, S] → B token lists
//
// Weights: encoder.embeddings.*, encoder.encoder.layer.{i}.*,
// encoder.layernorm.* and the decoder's under "decoder".

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/config/activation_function.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/weights/weight_store.h"
#include "ml/manga_ocr/bert_text_decoder.h"
#include "ml/manga_ocr/config.h"

namespace velumi::ml::manga_ocr {

// The activation a configuration names, on x.
at::Tensor activation(const at::Tensor& x, const ActivationFunction& act);

struct VitEmbeddings {
  at::Tensor cls_token;            // [1, 1, H]
  Conv2d projection;               // [H, K, P, P], stride P
  at::Tensor position_embeddings;  // [1, N + 1, H]

  at::Tensor forward(const at::Tensor& pixel_values) const;
};

struct VitLayer {
  Linear query;  // biases only with qkv_bias
  Linear key;
  Linear value;
  Linear attention_output;
  Linear intermediate;
  Linear output;
  LayerNorm layernorm_before;
  LayerNorm layernorm_after;
};

using TokenIds = std::vector<std::uint32_t>;

class MangaOcrModel {
 public:
  // Fails with the store's error for a missing or misshaped tensor, with
  // "num_attention_heads must be at least 1" for an encoder without heads,
  // and with the decoder's own refusals.
  static Result<MangaOcrModel> load(const VisionEncoderDecoderConfig& config, const WeightStore& weights);

  // The image encoder's states [B, N + 1, H].
  Result<at::Tensor> encode(const at::Tensor& pixel_values) const;

  // pixel_values [B, K, S, S] in the model's element type. One list per
  // crop: the start token, the generated ids and, when the row finished
  // before the step limit, the end token; at most 1 + min(max_length,
  // decoder positions) ids, since a row cannot grow past the decoder's
  // position table.
  Result<std::vector<TokenIds>> generate(const at::Tensor& pixel_values) const;

  const BertTextDecoder& decoder() const { return decoder_; }
  std::uint64_t max_length() const { return max_length_; }
  // The steps one call may run: max_length, capped by the position table.
  std::uint64_t step_limit() const;

 private:
  at::Tensor encoder_layer(const VitLayer& layer, const at::Tensor& x) const;

  VitEmbeddings embeddings_;
  std::vector<VitLayer> encoder_;
  LayerNorm layernorm_;
  BertTextDecoder decoder_;
  ActivationFunction hidden_act_;
  std::int64_t heads_ = 0;
  std::int64_t head_size_ = 0;
  std::uint64_t max_length_ = 0;
  std::uint32_t decoder_start_token_id_ = 0;
  std::uint32_t eos_token_id_ = 0;
  std::uint32_t pad_token_id_ = 0;
};

}  // namespace velumi::ml::manga_ocr
