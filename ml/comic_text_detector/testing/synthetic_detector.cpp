/*
 * Fills a temporary cache with generated detector weights. Each spec function runs a real loader
 * against a recording store to learn which tensors it asks for, so the specs follow the loaders
 * when those change. `add_synthetic_detector` turns the specs into seeded values, encodes them and
 * adds one file per network part.
 */
#include "ml/comic_text_detector/testing/synthetic_detector.h"

#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/dbnet.h"
#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/unet_head.h"
#include "ml/common/testing/conditioned_weights.h"
#include "ml/yolov5/yolo_v5.h"

namespace velumi::ml::comic_text_detector::testing {

using ml::testing::weight_specs_of;

std::vector<NamedShape> yolo_weight_specs() {
  return weight_specs_of([](const WeightStore& w) { return load_yolo_v5(w, kClassCount, kAnchorsPerLevel); });
}

std::vector<NamedShape> unet_weight_specs() {
  return weight_specs_of([](const WeightStore& w) { return load_unet_mask_head(w); });
}

std::vector<NamedShape> dbnet_weight_specs() {
  return weight_specs_of([](const WeightStore& w) { return load_dbnet(w); });
}

Result<void> add_synthetic_detector(TempHfCache& cache, std::uint64_t seed, bool dbnet) {
  auto add = [&](std::string_view file, const std::vector<NamedShape>& specs) -> Result<void> {
    // Every file uses the same seed, so its contents depend only on the seed and its own specs.
    auto bytes = ml::testing::encode_safetensors(conditioned_weights(specs, seed));
    auto path = cache.add_file(kRepository, file, bytes);
    if (!path) return fail(std::move(path.error()));
    return {};
  };
  // The first failure ends the call, and files added before it stay in the cache.
  VELUMI_TRY(add(kYoloFile, yolo_weight_specs()));
  VELUMI_TRY(add(kUnetFile, unet_weight_specs()));
  if (dbnet) VELUMI_TRY(add(kDbnetFile, dbnet_weight_specs()));
  return {};
}

}  // namespace velumi::ml::comic_text_detector::testing
