#pragma once
// A weight backend for loader tests: zeros of the asked shape for every
// tensor, except one name that is missing and one stored with another shape.
// Cheap enough to run a full-size loader many times.

#include <string>

#include <ATen/ATen.h>

#include "ml/common/weights/weight_backend.h"

namespace velumi::ml::testing {

class EditedWeights final : public WeightBackend {
 public:
  explicit EditedWeights(std::string missing = {}, std::string reshaped = {}, Shape shape = {})
      : missing_(std::move(missing)), reshaped_(std::move(reshaped)), shape_(std::move(shape)) {}

  bool contains(std::string_view name) const override { return name != missing_; }
  std::vector<std::string> names() const override { return {}; }
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override {
    if (name == missing_) return fail(missing_tensor_error(name));
    if (name == reshaped_ && expected && *expected != shape_) return fail(shape_mismatch_error(name, *expected, shape_));
    return at::zeros(expected ? *expected : Shape{1});
  }

 private:
  std::string missing_, reshaped_;
  Shape shape_;
};

}  // namespace velumi::ml::testing
