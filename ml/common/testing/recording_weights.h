#pragma once
// A weight backend that logs every tensor a loader asks for, with the shape it
// expects, so a test can check a large network's module tree (names, shapes,
// order) without writing its weights. On its own it answers every request with
// synthetic values of the expected shape (see synthetic_weights.h), so a
// forward pass can run on it too; over another backend it passes each request
// on and records it.
//
//   auto recording = std::make_shared<RecordingWeights>();
//   WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
//   ASSERT_TRUE(load_conv_bn(weights.at("cv1"), 3, 16, 3, 1));
//   EXPECT_EQ(recording->requests()[0].name, "cv1.conv.weight");

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/weights/weight_backend.h"

namespace velumi::ml::testing {

struct WeightRequest {
  std::string name;
  // Absent for a fetch without a shape check.
  std::optional<Shape> shape;

  bool operator==(const WeightRequest&) const = default;
};

class RecordingWeights final : public WeightBackend {
 public:
  // Synthesises every tensor from `seed`.
  explicit RecordingWeights(std::uint64_t seed = 0);
  // Passes every request to `inner`.
  explicit RecordingWeights(std::shared_ptr<const WeightBackend> inner);

  // Every request in order, repeats included.
  std::vector<WeightRequest> requests() const;
  // The shaped requests, each name once, in first-request order: the input
  // of the synthetic-weights writer.
  std::vector<NamedShape> requested_shapes() const;
  void clear();

  // Without an inner backend every name counts as present.
  bool contains(std::string_view name) const override;
  std::vector<std::string> names() const override;
  Result<at::Tensor> fetch(const std::string& name, const Shape* expected) const override;

 private:
  std::shared_ptr<const WeightBackend> inner_;
  std::uint64_t seed_ = 0;
  mutable std::mutex mutex_;
  mutable std::vector<WeightRequest> requests_;
};

}  // namespace velumi::ml::testing
