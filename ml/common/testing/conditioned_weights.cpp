/*
 * Makes synthetic weights by rescaling one uniform-range tensor according to its name and rank,
 * and offers a backend that answers any request with zeros.
 */
#include "ml/common/testing/conditioned_weights.h"

#include <cmath>

#include <ATen/ATen.h>

namespace velumi::ml::testing {
namespace {

class ZeroViews final : public WeightBackend {
 public:
  bool contains(std::string_view) const override { return true; }
  std::vector<std::string> names() const override { return {}; }
  Result<at::Tensor> fetch(const std::string&, const Shape* expected) const override {
    // One scalar is expanded, so a huge shape costs a single element; without an expected shape
    // the answer is [1].
    return at::zeros({}).expand(expected ? *expected : Shape{1});
  }
};

}  // namespace

std::shared_ptr<const WeightBackend> zero_views() { return std::make_shared<ZeroViews>(); }

at::Tensor conditioned_tensor(const NamedShape& spec, std::uint64_t seed) {
  at::Tensor unit = synthetic_tensor(spec, seed, 1.0f);  // [-1, 1]
  const std::string& name = spec.name;
  // The name tests come before the rank tests: a running variance would otherwise fall through to
  // ±0.1 and could turn negative.
  if (name.ends_with("running_var")) return unit;  // already 0.5 … 1.5
  if (name.ends_with("anchors")) return unit * 1.5 + 2.0;
  if (spec.shape.size() == 4) {
    const auto fan_in = static_cast<double>(spec.shape[1] * spec.shape[2] * spec.shape[3]);
    // Shape [128, 64, 3, 3] has fan-in 64 · 3 · 3 = 576, so its values lie within about ±0.102.
    return unit * std::sqrt(6.0 / fan_in);
  }
  // Only one-dimensional weights are centred on 1; a linear matrix, with two dimensions, takes the
  // ±0.1 below.
  if (spec.shape.size() == 1 && name.ends_with("weight")) return unit * 0.5 + 1.0;
  return unit * 0.1;
}

std::vector<TensorBytes> conditioned_weights(const std::vector<NamedShape>& specs, std::uint64_t seed) {
  std::vector<TensorBytes> tensors;
  tensors.reserve(specs.size());
  for (const NamedShape& spec : specs) tensors.push_back(tensor_bytes(spec.name, conditioned_tensor(spec, seed)));
  return tensors;
}

}  // namespace velumi::ml::testing
