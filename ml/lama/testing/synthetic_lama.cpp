/*
 * Calls the real loader to learn which tensors it asks for, fills those shapes with seeded values
 * and stores the encoded bytes in the cache, so no separate list of shapes has to follow changes
 * in the loader.
 */
#include "ml/lama/testing/synthetic_lama.h"

#include "ml/common/testing/conditioned_weights.h"
#include "ml/lama/lama_inference.h"
#include "ml/lama/lama_model.h"

namespace velumi::ml::lama::testing {

std::vector<ml::testing::NamedShape> lama_weight_specs(const LamaDims& dims) {
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return LamaModel::load(w, dims); });
}

Result<std::filesystem::path> add_synthetic_lama(ml::testing::TempHfCache& cache, const LamaDims& dims,
                                                 std::uint64_t seed) {
  const auto bytes = ml::testing::encode_safetensors(ml::testing::conditioned_weights(lama_weight_specs(dims), seed));
  return cache.add_file(kRepository, kWeightsFile, bytes);
}

}  // namespace velumi::ml::lama::testing
