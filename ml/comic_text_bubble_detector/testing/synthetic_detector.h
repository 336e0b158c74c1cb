#pragma once
// A comic text and bubble detector for tests and the benchmark:
// "config.json", "preprocessor_config.json" and "model.safetensors" of the
// model's repository, the weights with the exact names and shapes the loader
// asks for and well-scaled seeded values, written into a temporary Hugging
// Face cache.
//
//   auto cache = TempHfCache::create().value();
//   add_synthetic_detector_model(cache, tiny_detector_config(), tiny_detector_preprocessor(), 7);
//   auto detector = ComicTextBubbleDetector::load(ml::cached_hf_files(cache.cache_dir()), true);

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/comic_text_bubble_detector/preprocessor_config.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::comic_text_bubble_detector::testing {

// d_model 32, 4 heads, 2 decoder layers, 10 queries; a backbone of four
// small stages, fusion blocks of half width, four feature levels (the last
// chained from the coarsest encoder output); labels "bubble", "text_bubble",
// "text_free".
RTDetrV2Config tiny_detector_config();
// 64 × 64 input, normalised with the usual ImageNet mean and deviation.
RTDetrImageProcessorConfig tiny_detector_preprocessor();
// The members of the records as their JSON files spell them.
std::string detector_config_json(const RTDetrV2Config& config);
std::string detector_preprocessor_json(const RTDetrImageProcessorConfig& preprocessor);
std::vector<ml::testing::NamedShape> detector_weight_specs(const RTDetrV2Config& config);
Result<void> add_synthetic_detector_model(ml::testing::TempHfCache& cache, const RTDetrV2Config& config,
                                          const RTDetrImageProcessorConfig& preprocessor, std::uint64_t seed);

}  // namespace velumi::ml::comic_text_bubble_detector::testing
