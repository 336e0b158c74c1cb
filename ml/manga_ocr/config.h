#pragma once
// The recogniser's "config.json": decoding settings and the two nested
// networks, a ViT image encoder and a BERT text decoder. No member has a
// default: each is required, except the decoder's `pad_token_id` (absent or
// null is none, which the decoder takes as token 0).

#include <cstdint>
#include <optional>

#include "base/json/read.h"
#include "ml/common/config/activation_function.h"

namespace velumi::ml::manga_ocr {

struct ViTConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  ActivationFunction hidden_act;
  double layer_norm_eps = 0;
  std::uint64_t image_size = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t num_channels = 0;
  bool qkv_bias = false;

  bool operator==(const ViTConfig&) const = default;
};

// The decoder's activation: the exact string "gelu" is the exact GELU; any
// other name, whatever it says, the tanh approximation.
enum class BertHiddenAct : std::uint8_t { Gelu, GeluTanh };

struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  BertHiddenAct hidden_act = BertHiddenAct::Gelu;
  double hidden_dropout_prob = 0;
  double attention_probs_dropout_prob = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double layer_norm_eps = 0;
  std::optional<std::uint32_t> pad_token_id;

  bool operator==(const BertConfig&) const = default;
};

struct VisionEncoderDecoderConfig {
  std::uint32_t decoder_start_token_id = 0;
  std::uint32_t eos_token_id = 0;
  std::uint32_t pad_token_id = 0;
  std::uint64_t max_length = 0;
  ViTConfig encoder;
  BertConfig decoder;

  bool operator==(const VisionEncoderDecoderConfig&) const = default;
};

}  // namespace velumi::ml::manga_ocr

template <>
struct velumi::json::Reader<velumi::ml::manga_ocr::ViTConfig> {
  static velumi::ml::manga_ocr::ViTConfig read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::ml::manga_ocr::BertHiddenAct> {
  static velumi::ml::manga_ocr::BertHiddenAct read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::ml::manga_ocr::BertConfig> {
  static velumi::ml::manga_ocr::BertConfig read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::ml::manga_ocr::VisionEncoderDecoderConfig> {
  static velumi::ml::manga_ocr::VisionEncoderDecoderConfig read(Source& src);
};
