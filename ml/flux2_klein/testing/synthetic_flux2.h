#pragma once
// Synthetic generative-inpainting weights for tests and benchmarks: a tiny
// transformer with the engine's fixed widths (128 latent channels in and
// out, 7680 prompt channels) and an autoencoder on a narrow channel plan,
// written under the two model files' names into a temporary model cache.

#include <cstdint>

#include "base/error/error.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/flux2_klein/testing/tiny_transformer.h"
#include "ml/flux2_klein/vae.h"

namespace velumi::ml::testing {

// The smallest model the engine accepts: h 64, two heads of 32, m 128, one
// block of each kind, dense F32.
TinyModel tiny_flux2_engine_transformer();

// The autoencoder with 32 to 64 channels instead of 128 to 512.
flux2_klein::Flux2VaeConfig tiny_flux2_vae_plan();
// The load options of a model written by `add_synthetic_flux2` (CPU unless
// the flag is off and a GPU is usable, as in the program).
flux2_klein::Flux2KleinLoadOptions synthetic_flux2_load_options();

// Both files in the cache; the paths to load them from.
Result<flux2_klein::Flux2KleinPaths> add_synthetic_flux2(TempHfCache& cache, std::uint64_t seed,
                                            const TinyModel& transformer = tiny_flux2_engine_transformer());

}  // namespace velumi::ml::testing
