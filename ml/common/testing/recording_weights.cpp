/*
 * Logs each fetch under a mutex, then answers it from the inner backend if there is one, or with
 * seeded synthetic values if not. The log is mutable because fetch is const.
 */
#include "ml/common/testing/recording_weights.h"

#include <set>

#include <ATen/ATen.h>

namespace velumi::ml::testing {

RecordingWeights::RecordingWeights(std::uint64_t seed) : seed_(seed) {}

RecordingWeights::RecordingWeights(std::shared_ptr<const WeightBackend> inner) : inner_(std::move(inner)) {}

std::vector<WeightRequest> RecordingWeights::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<NamedShape> RecordingWeights::requested_shapes() const {
  std::lock_guard lock(mutex_);
  std::vector<NamedShape> shapes;
  std::set<std::string, std::less<>> seen;
  // A name enters the list at its first request that carries a shape; a later request with another
  // shape for it is ignored.
  for (const auto& r : requests_)
    if (r.shape && seen.insert(r.name).second) shapes.push_back({r.name, *r.shape});
  return shapes;
}

void RecordingWeights::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool RecordingWeights::contains(std::string_view name) const { return inner_ ? inner_->contains(name) : true; }

std::vector<std::string> RecordingWeights::names() const {
  if (inner_) return inner_->names();
  std::vector<std::string> names;
  for (const auto& entry : requested_shapes()) names.push_back(entry.name);
  return names;
}

Result<at::Tensor> RecordingWeights::fetch(const std::string& name, const Shape* expected) const {
  {
    // Logging comes before the answer, so a fetch that fails is recorded too. The lock ends with
    // this block and is not held while the inner backend or the synthesis runs.
    std::lock_guard lock(mutex_);
    requests_.push_back({name, expected ? std::optional<Shape>(*expected) : std::nullopt});
  }
  if (inner_) return inner_->fetch(name, expected);
  if (expected == nullptr) return fail("cannot synthesise tensor `{}` without its shape", name);
  return synthetic_tensor({name, *expected}, seed_);
}

}  // namespace velumi::ml::testing
