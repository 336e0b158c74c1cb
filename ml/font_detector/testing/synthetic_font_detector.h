#pragma once
// A font classifier for tests and the benchmark: "glintpost-font-detection.safetensors"
// with the exact tensor names and shapes of one architecture (under
// "model._orig_mod.model") and well-scaled seeded values, and a label file,
// written into a temporary Hugging Face cache.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/font_detector/font_backbone_kind.h"

namespace velumi::ml::font_detector::testing {

// The weight names and shapes of `kind`, prefix included, learned from the
// loader without allocating the tensors.
std::vector<ml::testing::NamedShape> font_detector_weight_specs(FontBackboneKind kind);

// `count` labels: class i is "font-{i}.ttf", serif for even i, language "ja"
// for every third class and none for the others (alternately missing and
// null), objects and arrays mixed.
std::string synthetic_font_labels(std::size_t count);

Result<void> add_synthetic_font_detector(ml::testing::TempHfCache& cache, FontBackboneKind kind, std::uint64_t seed,
                                         std::size_t label_count = 100);

}  // namespace velumi::ml::font_detector::testing
