#pragma once
// A page-layout model for tests and the benchmark: "config.json",
// "preprocessor_config.json" and "model.safetensors" of the model's
// repository, the weights with the exact names and shapes the loader asks
// for and well-scaled seeded values, written into a temporary Hugging Face
// cache.
//
//   auto cache = TempHfCache::create().value();
//   add_synthetic_layout_model(cache, tiny_layout_config(), tiny_layout_preprocessor(), 7);
//   auto layout = PPDocLayoutV3::load(ml::cached_hf_files(cache.cache_dir()), true);

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/preprocessor_config.h"

namespace velumi::ml::pp_doclayout_v3::testing {

// A network of a few thousand weights with every kind of part: light and
// basic backbone stages with affine blocks, one encoder layer on the coarsest
// of three levels, two decoder layers, ten queries; labels "text",
// "paragraph_title", "figure", "content" for classes 0 to 3.
PPDocLayoutV3Config tiny_layout_config();
// 64 × 64 input, with a mean and deviation that are not the identity.
PPDocLayoutV3PreprocessorConfig tiny_layout_preprocessor();

// The members of the records as their JSON files spell them.
std::string layout_config_json(const PPDocLayoutV3Config& config);
std::string layout_preprocessor_json(const PPDocLayoutV3PreprocessorConfig& preprocessor);

// The weight names and shapes the loader asks for, without allocating them.
std::vector<ml::testing::NamedShape> layout_weight_specs(const PPDocLayoutV3Config& config);

Result<void> add_synthetic_layout_model(ml::testing::TempHfCache& cache, const PPDocLayoutV3Config& config,
                                        const PPDocLayoutV3PreprocessorConfig& preprocessor, std::uint64_t seed);

}  // namespace velumi::ml::pp_doclayout_v3::testing
