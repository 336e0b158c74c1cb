#include "ml/comic_text_detector/testing/synthetic_detector.h"

#include <cmath>

#include <ATen/ATen.h>

#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/dbnet.h"
#include "ml/comic_text_detector/network.h"
#include "ml/comic_text_detector/unet_head.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/yolov5/yolo_v5.h"

namespace velumi::ml::comic_text_detector::testing {
namespace {

// Zeros of the asked shape: the loaders only need tensors to hold while the
// recording learns their names.
class ZeroWeights final : public WeightBackend {
 public:
  bool contains(std::string_view) const override { return true; }
  std::vector<std::string> names() const override { return {}; }
  Result<at::Tensor> fetch(const std::string&, const Shape* expected) const override {
    return at::zeros(expected ? *expected : Shape{1});
  }
};

template <class Loader>
std::vector<NamedShape> specs_of(Loader load) {
  auto recording = std::make_shared<ml::testing::RecordingWeights>(std::make_shared<ZeroWeights>());
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  (void)load(weights);
  return recording->requested_shapes();
}

at::Tensor conditioned_tensor(const NamedShape& spec, std::uint64_t seed) {
  at::Tensor unit = ml::testing::synthetic_tensor(spec, seed, 1.0f);  // [-1, 1]
  const std::string& name = spec.name;
  if (name.ends_with("running_var")) return unit;  // already 0.5 … 1.5
  if (name.ends_with("anchors")) return unit * 1.5 + 2.0;
  if (spec.shape.size() == 4) {
    const auto fan_in = static_cast<double>(spec.shape[1] * spec.shape[2] * spec.shape[3]);
    return unit * std::sqrt(6.0 / fan_in);
  }
  if (spec.shape.size() == 1 && name.ends_with("weight")) return unit * 0.5 + 1.0;
  return unit * 0.1;
}

}  // namespace

std::vector<NamedShape> yolo_weight_specs() {
  return specs_of([](const WeightStore& w) { return load_yolo_v5(w, kClassCount, kAnchorsPerLevel); });
}

std::vector<NamedShape> unet_weight_specs() {
  return specs_of([](const WeightStore& w) { return load_unet_mask_head(w); });
}

std::vector<NamedShape> dbnet_weight_specs() {
  return specs_of([](const WeightStore& w) { return load_dbnet(w); });
}

std::vector<TensorBytes> conditioned_weights(const std::vector<NamedShape>& specs, std::uint64_t seed) {
  std::vector<TensorBytes> tensors;
  tensors.reserve(specs.size());
  for (const NamedShape& spec : specs)
    tensors.push_back(ml::testing::tensor_bytes(spec.name, conditioned_tensor(spec, seed)));
  return tensors;
}

Result<void> add_synthetic_detector(TempHfCache& cache, std::uint64_t seed, bool dbnet) {
  auto add = [&](std::string_view file, const std::vector<NamedShape>& specs) -> Result<void> {
    auto bytes = ml::testing::encode_safetensors(conditioned_weights(specs, seed));
    auto path = cache.add_file(kRepository, file, bytes);
    if (!path) return fail(std::move(path.error()));
    return {};
  };
  VELUMI_TRY(add(kYoloFile, yolo_weight_specs()));
  VELUMI_TRY(add(kUnetFile, unet_weight_specs()));
  if (dbnet) VELUMI_TRY(add(kDbnetFile, dbnet_weight_specs()));
  return {};
}

}  // namespace velumi::ml::comic_text_detector::testing
