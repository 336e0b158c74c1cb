/*
 * Writes a small synthetic transformer and autoencoder into a temporary model cache, under the
 * repository and file names the real loader uses. The autoencoder plan is shared by the file
 * writer and the load options, so stored shapes match what loading asks for.
 */
#include "ml/flux2_klein/testing/synthetic_flux2.h"

#include <ATen/ATen.h>

#include "ml/common/testing/recording_weights.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::testing {

// 7680 equals the width of the prompt embedding that `PromptCache` demands.
TinyModel tiny_flux2_engine_transformer() { return {.c_in = 128, .c_txt = 7680, .c_out = 128}; }

flux2_klein::Flux2VaeConfig tiny_flux2_vae_plan() {
  flux2_klein::Flux2VaeConfig config;
  config.block_out_channels = {32, 32, 64, 64};
  config.decoder_block_out_channels = {32, 32, 32, 32};
  return config;
}

flux2_klein::Flux2KleinLoadOptions synthetic_flux2_load_options() {
  flux2_klein::Flux2KleinLoadOptions options;
  options.vae_plan = std::make_shared<const flux2_klein::Flux2VaeConfig>(tiny_flux2_vae_plan());
  return options;
}

Result<flux2_klein::Flux2KleinPaths> add_synthetic_flux2(TempHfCache& cache, std::uint64_t seed,
                                                         const TinyModel& transformer) {
  auto recording = std::make_shared<RecordingWeights>();
  // A trial load whose result is dropped: it makes the recorder note each tensor shape requested,
  // so it must run before `requested_shapes`.
  VELUMI_TRY(
      flux2_klein::Flux2Vae::load(WeightStore(recording, DType::f32, ComputeDevice::cpu()), tiny_flux2_vae_plan()));
  auto vae =
      VELUMI_TRY_VALUE(cache.add_synthetic_safetensors(flux2_klein::kVaeRepository, flux2_klein::kVaeFile,
                                                       recording->requested_shapes(), {.seed = seed, .scale = 0.3f}));
  // The seed is cut to 32 bits here, while the autoencoder gets all 64.
  const auto bytes = encode_gguf(model_tensors(transformer, static_cast<std::uint32_t>(seed)));
  auto gguf =
      VELUMI_TRY_VALUE(cache.add_file(flux2_klein::kTransformerRepository, flux2_klein::kTransformerFile, bytes));
  return flux2_klein::Flux2KleinPaths{.transformer = gguf, .vae = vae};
}

}  // namespace velumi::ml::testing
