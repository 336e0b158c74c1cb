#pragma once
// A synthetic AOT model for tests and the benchmark: "config.json" written
// from a config record and "model.safetensors" with the names and shapes the
// loader asks for under that config, with well-scaled seeded values, in the
// model's repository of a temporary model cache.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "ml/aot_inpainting/config.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::aot_inpainting::testing {

std::string aot_config_json(const AotInpaintingConfig& config);

// The weights file's path in the cache.
Result<std::filesystem::path> add_synthetic_aot(ml::testing::TempHfCache& cache, const AotInpaintingConfig& config,
                                                std::uint64_t seed);

}  // namespace velumi::ml::aot_inpainting::testing
