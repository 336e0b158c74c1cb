/*
 * Builds a loadable AOT model on disk from nothing but a config and a seed. The config is written
 * as JSON, the loader itself is run to learn which weights it asks for, and matching values are
 * generated and encoded.
 */
#include "ml/aot_inpainting/testing/synthetic_aot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ml/aot_inpainting/aot_model.h"
#include "ml/common/testing/conditioned_weights.h"

namespace velumi::ml::aot_inpainting::testing {

std::string aot_config_json(const AotInpaintingConfig& config) {
  // Doubled braces print as single ones. The model type goes in unescaped, so it must hold no
  // quote or backslash.
  return fmt::format(
      R"({{"model_type":"{}","input_channels":{},"output_channels":{},"base_channels":{},"num_blocks":{},)"
      R"("dilation_rates":[{}],"pad_multiple":{},"default_max_side":{}}})",
      config.model_type, config.input_channels, config.output_channels, config.base_channels, config.num_blocks,
      fmt::join(config.dilation_rates, ","), config.pad_multiple, config.default_max_side);
}

Result<std::filesystem::path> add_synthetic_aot(ml::testing::TempHfCache& cache, const AotInpaintingConfig& config,
                                                std::uint64_t seed) {
  const std::string json = aot_config_json(config);
  VELUMI_TRY(cache.add_file(kRepository, kConfigFile, std::vector<std::uint8_t>(json.begin(), json.end())));
  // Taking the specs from the real loader keeps the synthetic weights in step with it when layers
  // change.
  const auto specs =
      ml::testing::weight_specs_of([&](const WeightStore& w) { return AotInpaintingModel::load(w, config); });
  return cache.add_file(kRepository, kWeightsFile,
                        ml::testing::encode_safetensors(ml::testing::conditioned_weights(specs, seed)));
}

}  // namespace velumi::ml::aot_inpainting::testing
