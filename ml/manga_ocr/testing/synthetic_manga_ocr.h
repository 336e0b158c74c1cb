#pragma once
// A manga recogniser of any size for tests and the benchmark: its five model
// files ("config.json", "preprocessor_config.json", "vocab.txt",
// "special_tokens_map.json", "model.safetensors") written into a temporary
// Hugging Face cache, with the exact tensor names and shapes the loader
// asks for and well-scaled seeded values.
//
//   SyntheticMangaOcr tiny;                       // 32-pixel crops, 2 + 2 layers
//   ASSERT_TRUE(add_synthetic_manga_ocr(cache, tiny, /*seed=*/7));
//   auto ocr = MangaOcr::load(cached_hf_files(cache.cache_dir()), true);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/manga_ocr/config.h"

namespace velumi::ml::manga_ocr::testing {

struct SyntheticMangaOcr {
  // Image encoder.
  std::uint64_t image_size = 32;
  std::uint64_t patch_size = 8;
  std::uint64_t num_channels = 3;
  std::uint64_t encoder_layers = 2;
  std::uint64_t encoder_intermediate = 64;
  std::string encoder_act = "gelu";
  bool qkv_bias = true;
  // Shared by both networks.
  std::uint64_t hidden = 32;
  std::uint64_t heads = 4;
  // Text decoder.
  std::uint64_t vocab_size = 40;
  std::uint64_t decoder_layers = 2;
  std::uint64_t decoder_intermediate = 64;
  std::uint64_t max_position_embeddings = 24;
  std::string decoder_act = "gelu";
  std::optional<std::uint32_t> decoder_pad_token_id = 0;
  // Generation: "[CLS]" starts and "[SEP]" ends a sequence.
  std::uint32_t decoder_start_token_id = 2;
  std::uint32_t eos_token_id = 3;
  std::uint32_t pad_token_id = 0;
  std::uint64_t max_length = 8;
  // Preprocessing.
  bool do_resize = true;
  bool do_normalize = true;

  // The text of "config.json" and "preprocessor_config.json".
  std::string config_json() const;
  std::string preprocessor_json() const;
  // "config.json" as the recogniser reads it.
  VisionEncoderDecoderConfig config() const;
};

// `vocab_size` tokens: "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", then
// kana, kanji and punctuation ("…", "・", "a", "!") until the size is reached.
std::vector<std::string> synthetic_vocab(std::uint64_t vocab_size);

// The weight names and shapes of the recogniser for `config`.
std::vector<ml::testing::NamedShape> manga_ocr_weight_specs(const VisionEncoderDecoderConfig& config);

// Writes the five files under "brightfen/manga-ocr".
Result<void> add_synthetic_manga_ocr(ml::testing::TempHfCache& cache, const SyntheticMangaOcr& model,
                                     std::uint64_t seed);

}  // namespace velumi::ml::manga_ocr::testing
