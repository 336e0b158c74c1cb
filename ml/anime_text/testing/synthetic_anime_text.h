#pragma once
// Synthetic weights of the anime-text network for tests and the benchmark:
// the exact tensor names and shapes its loader asks for (learned through the
// recording weight backend), with conditioned seeded values (see
// conditioned_weights.h), except the distribution decoder's weight: 0, 1/4,
// …, 15/4, a quarter of what a trained file holds, so that boxes of untrained
// heads span a few cells rather than half the input and suppression leaves
// several of them; and the batch-norm scales that close the attention
// blocks' residual branches, a fifth of the conditioned values, so that the
// maps stay in a range where a comparison still tells faults apart.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error/error.h"
#include "ml/anime_text/size.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::anime_text::testing {

using ml::testing::NamedShape;
using ml::testing::TempHfCache;
using ml::testing::TensorBytes;

std::vector<NamedShape> anime_text_weight_specs(AnimeTextYoloSize size, std::uint64_t num_classes = 1);
// Stored in `dtype`.
std::vector<TensorBytes> anime_text_weights(AnimeTextYoloSize size, std::uint64_t seed, DType dtype = DType::f32,
                                            std::uint64_t num_classes = 1);
Result<void> write_anime_text_weights(const std::filesystem::path& path, AnimeTextYoloSize size, std::uint64_t seed,
                                      DType dtype = DType::f32);

// The size's weight file of the detector's repository in `cache`; returns
// its snapshot path.
Result<std::filesystem::path> add_synthetic_anime_text(TempHfCache& cache, AnimeTextYoloSize size, std::uint64_t seed,
                                                       DType dtype = DType::f32);

}  // namespace velumi::ml::anime_text::testing
