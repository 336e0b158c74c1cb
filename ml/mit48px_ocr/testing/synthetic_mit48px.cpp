/*
 * Builds the three model files in memory and adds them to a temporary model cache, so that loading
 * can be tested without real weights. One SyntheticModel drives everything: it becomes a config,
 * which is written as JSON and also handed to the real loader to learn the tensor list. The same
 * vocabulary size goes to the dictionary and to the weights, and the two must stay equal for the
 * files to fit together.
 */
#include "ml/mit48px_ocr/testing/synthetic_mit48px.h"

#include <ATen/ATen.h>

#include "ml/common/testing/conditioned_weights.h"
#include "ml/mit48px_ocr/network.h"

namespace velumi::ml::mit48px_ocr::testing {
namespace {

at::Tensor recogniser_tensor(const NamedShape& spec, std::uint64_t seed) {
  // Xpos::apply takes the logarithm of these scales, so zero or a negative value would put
  // infinities or NaN into the attention. The mapping turns −1 into 0.3, 0 into 0.65 and 1 into 1.
  if (spec.name.ends_with("xpos.scale")) return ml::testing::synthetic_tensor(spec, seed, 1.0f) * 0.35 + 0.65;
  return ml::testing::conditioned_tensor(spec, seed);
}

}  // namespace

Mit48pxConfig synthetic_config(const SyntheticModel& model) {
  // Width 320 and 4 heads are fixed because the attention code is compiled for kModelWidth and
  // kHeads; only the depth, limits and end token vary by test.
  return Mit48pxConfig{
      .text_height = 48,
      .max_width = model.max_width,
      .embd_dim = 320,
      .num_heads = 4,
      .encoder_layers = model.encoder_layers,
      .decoder_layers = model.decoder_layers,
      .beam_size_default = model.beam_size,
      .max_seq_length_default = model.max_seq_length,
      .pad_token_id = kPadId,
      .bos_token_id = kStartId,
      .eos_token_id = model.eos_token_id,
      .space_token = "<SP>",
      .dictionary_file = std::string(kDictionaryFile),
  };
}

std::string config_json(const Mit48pxConfig& c) {
  // Doubled braces are fmt's escape for literal ones. The arguments must follow the order of the
  // placeholders, and the two strings are inserted without JSON escaping, so they must hold no
  // quotes or backslashes.
  return fmt::format(
      R"({{"text_height":{},"max_width":{},"embd_dim":{},"num_heads":{},"encoder_layers":{},"decoder_layers":{},)"
      R"("beam_size_default":{},"max_seq_length_default":{},"pad_token_id":{},"bos_token_id":{},"eos_token_id":{},)"
      R"("space_token":"{}","dictionary_file":"{}"}})",
      c.text_height, c.max_width, c.embd_dim, c.num_heads, c.encoder_layers, c.decoder_layers, c.beam_size_default,
      c.max_seq_length_default, c.pad_token_id, c.bos_token_id, c.eos_token_id, c.space_token, c.dictionary_file);
}

std::vector<std::string> synthetic_dictionary(std::size_t vocab_size) {
  std::vector<std::string> symbols = {"<PAD>", "<S>", "</S>", "<SP>"};
  for (std::size_t i = 0; symbols.size() < vocab_size; ++i) {
    std::string symbol(1, static_cast<char>('A' + i % 26));
    // The suffix keeps symbols distinct once the letters run out: i = 25 gives "Z", 26 gives "A1"
    // and 52 gives "A2".
    if (i >= 26) symbol += std::to_string(i / 26);
    symbols.push_back(std::move(symbol));
  }
  // Changes the list only when vocab_size is below 4, where it cuts the special symbols short.
  symbols.resize(vocab_size);
  return symbols;
}

std::string dictionary_text(const std::vector<std::string>& symbols) {
  std::string text;
  for (const std::string& symbol : symbols) text += symbol + "\n";
  return text;
}

std::vector<NamedShape> weight_specs(const Mit48pxConfig& config, std::size_t vocab_size) {
  // Runs the real load function against a recording store, so a changed tensor name or shape in
  // the loader is picked up without an edit here.
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return Mit48pxModel::load(config, vocab_size, w); });
}

std::vector<TensorBytes> recogniser_weights(const std::vector<NamedShape>& specs, std::uint64_t seed) {
  std::vector<TensorBytes> tensors;
  tensors.reserve(specs.size());
  for (const NamedShape& spec : specs)
    tensors.push_back(ml::testing::tensor_bytes(spec.name, recogniser_tensor(spec, seed)));
  return tensors;
}

Result<Mit48pxModelFiles> add_synthetic_mit48px(TempHfCache& cache, const SyntheticModel& model) {
  const Mit48pxConfig config = synthetic_config(model);
  auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  Mit48pxModelFiles files;
  // A failed add returns at once, leaving any files added before it in the cache.
  files.config = VELUMI_TRY_VALUE(cache.add_file(kRepository, kConfigFile, bytes_of(config_json(config))));
  files.dictionary = VELUMI_TRY_VALUE(
      cache.add_file(kRepository, kDictionaryFile, bytes_of(dictionary_text(synthetic_dictionary(model.vocab_size)))));
  const auto specs = weight_specs(config, model.vocab_size);
  const auto weights = ml::testing::encode_safetensors(recogniser_weights(specs, model.seed));
  files.weights = VELUMI_TRY_VALUE(cache.add_file(kRepository, kWeightsFile, weights));
  return files;
}

}  // namespace velumi::ml::mit48px_ocr::testing
