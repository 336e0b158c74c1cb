/*
 * Turns one set of sizes into a complete set of model files. The fields are printed into JSON
 * text, and that same text is parsed again to get the config from which the model loader reports
 * the weights it wants. Shapes, JSON and loader therefore stay in step when a field changes. The
 * vocabulary, the JSON and the seeded weights are then stored in the cache as plain bytes.
 */
#include "ml/manga_ocr/testing/synthetic_manga_ocr.h"

#include <array>
#include <string_view>

#include "ml/common/config/json_config.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/manga_ocr/manga_ocr_model.h"

namespace velumi::ml::manga_ocr::testing {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::string SyntheticMangaOcr::config_json() const {
  // An absent decoder pad id becomes a bare JSON null. It is separate from the top-level
  // pad_token_id, which is printed as a number.
  const std::string pad = decoder_pad_token_id ? std::to_string(*decoder_pad_token_id) : "null";
  // Arguments are matched to the braces by position. Hidden and heads are passed twice, so both
  // networks share one width and head count.
  return fmt::format(
      R"({{"decoder_start_token_id": {}, "eos_token_id": {}, "pad_token_id": {}, "max_length": {},
  "encoder": {{"hidden_size": {}, "num_hidden_layers": {}, "num_attention_heads": {}, "intermediate_size": {},
    "hidden_act": "{}", "layer_norm_eps": 1e-12, "image_size": {}, "patch_size": {}, "num_channels": {},
    "qkv_bias": {}}},
  "decoder": {{"vocab_size": {}, "hidden_size": {}, "num_hidden_layers": {}, "num_attention_heads": {},
    "intermediate_size": {}, "hidden_act": "{}", "hidden_dropout_prob": 0.1, "attention_probs_dropout_prob": 0.1,
    "max_position_embeddings": {}, "type_vocab_size": 2, "layer_norm_eps": 1e-12, "pad_token_id": {}}}}}
)",
      decoder_start_token_id, eos_token_id, pad_token_id, max_length, hidden, encoder_layers, heads,
      encoder_intermediate, encoder_act, image_size, patch_size, num_channels, qkv_bias, vocab_size, hidden,
      decoder_layers, heads, decoder_intermediate, decoder_act, max_position_embeddings, pad);
}

std::string SyntheticMangaOcr::preprocessor_json() const {
  return fmt::format(
      R"({{"do_normalize": {}, "do_resize": {}, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
  "size": {}, "do_rescale": true, "rescale_factor": 0.00392156862745098}}
)",
      do_normalize, do_resize, image_size);
}

VisionEncoderDecoderConfig SyntheticMangaOcr::config() const {
  // The result is unwrapped without an error path, so the fields must print as valid JSON. The
  // activation names are inserted unescaped.
  return parse_json_config<VisionEncoderDecoderConfig>(config_json()).value();
}

std::vector<std::string> synthetic_vocab(std::uint64_t vocab_size) {
  static constexpr std::array<std::string_view, 5> kSpecial = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  static constexpr std::array<std::string_view, 16> kText = {"あ", "い", "う", "え", "お", "か", "き", "漫",
                                                             "画", "…", "・", "a", "!", "ー", "？", "##ん"};
  std::vector<std::string> vocab;
  // The index is the token id: 5 gives "あ", 20 gives "##ん" and 21 gives the filler "t21". A size
  // of 3 stops after "[CLS]".
  for (std::uint64_t i = 0; i < vocab_size; ++i) {
    if (i < kSpecial.size())
      vocab.emplace_back(kSpecial[i]);
    else if (i - kSpecial.size() < kText.size())
      vocab.emplace_back(kText[i - kSpecial.size()]);
    else
      vocab.push_back(fmt::format("t{}", i));
  }
  return vocab;
}

std::vector<ml::testing::NamedShape> manga_ocr_weight_specs(const VisionEncoderDecoderConfig& config) {
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return MangaOcrModel::load(config, w); });
}

Result<void> add_synthetic_manga_ocr(ml::testing::TempHfCache& cache, const SyntheticMangaOcr& model,
                                     std::uint64_t seed) {
  std::string vocab;
  // The line position carries the token id, so tokens must be written in index order.
  for (const std::string& token : synthetic_vocab(model.vocab_size)) vocab += token + "\n";
  const std::string special_tokens =
      R"({"unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]"})";
  const auto weights =
      ml::testing::encode_safetensors(ml::testing::conditioned_weights(manga_ocr_weight_specs(model.config()), seed));
  const std::pair<std::string_view, std::vector<std::uint8_t>> files[] = {
      {kConfigFile, bytes_of(model.config_json())},
      {kPreprocessorFile, bytes_of(model.preprocessor_json())},
      {kVocabFile, bytes_of(vocab)},
      {kSpecialTokensFile, bytes_of(special_tokens)},
      {kWeightsFile, weights},
  };
  // The first file that cannot be added ends the call with its error; files added before it are
  // not removed here.
  for (const auto& [name, content] : files) VELUMI_TRY(cache.add_file(kRepository, name, content));
  return {};
}

}  // namespace velumi::ml::manga_ocr::testing
