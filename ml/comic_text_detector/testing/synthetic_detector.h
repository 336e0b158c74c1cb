#pragma once
// Full-size synthetic weights of the comic text detector for tests and the
// benchmark: the exact tensor names and shapes its loaders ask for (learned
// from the loaders through the recording weight backend), with seeded values
// scaled so that activations stay in a sensible range through the whole
// network (kernels ±√(6 / fan-in), batch-norm scales 0.5 … 1.5, small shifts,
// anchors 0.5 … 3.5 cells). Plain ±0.5 values would make the deep paths
// overflow or saturate every sigmoid, which hides faults from a comparison.

#include <cstdint>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"

namespace velumi::ml::comic_text_detector::testing {

using ml::testing::TensorBytes;
using ml::testing::TempHfCache;
using ml::testing::NamedShape;

std::vector<NamedShape> yolo_weight_specs();
std::vector<NamedShape> unet_weight_specs();
std::vector<NamedShape> dbnet_weight_specs();

using ml::testing::conditioned_weights;

// Writes "yolo-v5.safetensors", "unet.safetensors" and (with `dbnet`)
// "dbnet.safetensors" of the detector's repository into `cache`.
Result<void> add_synthetic_detector(TempHfCache& cache, std::uint64_t seed, bool dbnet = true);

}  // namespace velumi::ml::comic_text_detector::testing
