#pragma once
// Synthetic LaMa weights for tests and the benchmark: the tensor names and
// shapes the generator's loader asks for at the given widths, with
// well-scaled seeded values, written as "lama-manga.safetensors" of the
// model's repository into a temporary model cache.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/lama/lama_dims.h"

namespace velumi::ml::lama::testing {

std::vector<ml::testing::NamedShape> lama_weight_specs(const LamaDims& dims);

// The weights file's path in the cache.
Result<std::filesystem::path> add_synthetic_lama(ml::testing::TempHfCache& cache, const LamaDims& dims,
                                                 std::uint64_t seed);

}  // namespace velumi::ml::lama::testing
