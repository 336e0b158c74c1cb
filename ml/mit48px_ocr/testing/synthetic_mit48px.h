#pragma once
// Synthetic model files of the 48-pixel recogniser for tests and the
// benchmark: a configuration, a dictionary and weights with the exact tensor
// names and shapes `Mit48pxModel::load` asks for (learnt from the loader),
// seeded values scaled so that activations stay in a sensible range through
// the 34 backbone blocks and the transformer.
//
// The dictionary starts "<PAD>", "<S>", "</S>", "<SP>" (ids 0 … 3: padding,
// start, end, space), then ordinary symbols "A", "B", … up to the vocabulary
// size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/mit48px_ocr/config.h"
#include "ml/mit48px_ocr/mit48px_ocr.h"

namespace velumi::ml::mit48px_ocr::testing {

using ml::testing::NamedShape;
using ml::testing::TempHfCache;
using ml::testing::TensorBytes;

inline constexpr std::uint32_t kPadId = 0;
inline constexpr std::uint32_t kStartId = 1;
inline constexpr std::uint32_t kEndId = 2;
inline constexpr std::uint32_t kSpaceId = 3;

struct SyntheticModel {
  std::size_t vocab_size = 12;
  std::uint64_t encoder_layers = 1;
  std::uint64_t decoder_layers = 1;
  std::uint64_t beam_size = 3;
  std::uint64_t max_seq_length = 6;
  std::uint32_t max_width = 8000;
  std::uint32_t eos_token_id = kEndId;  // an id past the alphabet never ends a line
  std::uint64_t seed = 1;
};

Mit48pxConfig synthetic_config(const SyntheticModel& model);
std::string config_json(const Mit48pxConfig& config);
std::vector<std::string> synthetic_dictionary(std::size_t vocab_size);
// The dictionary file's text, one symbol per line, each ended by a line feed.
std::string dictionary_text(const std::vector<std::string>& symbols);

std::vector<NamedShape> weight_specs(const Mit48pxConfig& config, std::size_t vocab_size);
// One well-scaled F32 tensor for each named shape (ml/common/testing's
// conditioning), the xPos scales drawn from 0.3 … 1 (they must be positive).
std::vector<TensorBytes> recogniser_weights(const std::vector<NamedShape>& specs, std::uint64_t seed);

// Writes "config.json", "alphabet-all-v7.txt" and "model.safetensors" of the
// recogniser's repository into `cache` and returns their paths.
Result<Mit48pxModelFiles> add_synthetic_mit48px(TempHfCache& cache, const SyntheticModel& model);

}  // namespace velumi::ml::mit48px_ocr::testing
