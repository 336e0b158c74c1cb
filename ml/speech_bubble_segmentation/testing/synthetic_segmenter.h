#pragma once
// Synthetic weights and configuration of the speech-balloon segmenter for
// tests and the benchmark: the exact tensor names and shapes its loader asks
// for (learned through the recording weight backend), with conditioned
// seeded values (see conditioned_weights.h), except the distribution
// decoder's weight: 0, 1/4, …, (reg_max − 1)/4, a quarter of what a trained
// file holds, so that boxes of untrained heads span a few cells rather than
// the whole input and suppression leaves several of them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/speech_bubble_segmentation/config.h"

namespace velumi::ml::speech_bubble_segmentation::testing {

using ml::testing::NamedShape;
using ml::testing::TempHfCache;
using ml::testing::TensorBytes;

// The sizes of a network: the multiples and the four integers of the
// configuration that shape it.
struct NetworkSizes {
  Multiples multiples{.depth = 0.67, .width = 0.75, .ratio = 1.5};
  std::uint64_t num_classes = 1;
  std::uint64_t num_masks = 32;
  std::uint64_t num_prototypes = 256;
  std::uint64_t reg_max = 16;
};

// A valid configuration of variant "m" with one class, "bubble", 32 masks,
// 256 prototypes, 16 bins, thresholds 0.25, 0.45 and 0.5, letterbox grey 114.
SpeechBubbleSegmentationConfig default_config(std::uint32_t input_size = 640);
// The configuration as a "config.json" text.
std::string config_json(const SpeechBubbleSegmentationConfig& config);

std::vector<NamedShape> segmenter_weight_specs(const NetworkSizes& sizes);
// Stored in `dtype` (BF16 halves a full-size file).
std::vector<TensorBytes> segmenter_weights(const NetworkSizes& sizes, std::uint64_t seed,
                                           DType dtype = DType::f32);
Result<void> write_segmenter_weights(const std::filesystem::path& path, const NetworkSizes& sizes,
                                     std::uint64_t seed, DType dtype = DType::f32);

// "config.json" and "model.safetensors" of the segmenter's repository in
// `cache`, the network sized by `config` (variant "m").
Result<void> add_synthetic_segmenter(TempHfCache& cache, const SpeechBubbleSegmentationConfig& config,
                                     std::uint64_t seed, DType dtype = DType::f32);

}  // namespace velumi::ml::speech_bubble_segmentation::testing
