#pragma once
// Synthetic weights scaled so that activations stay in a sensible range
// through a deep network: convolution kernels ±√(6 / fan-in), batch-norm
// scales and layer-norm weights 0.5 … 1.5, running variances 0.5 … 1.5,
// everything else (biases, shifts, linear weights, embeddings) ±0.1. Plain
// ±0.5 values make deep paths overflow or saturate, which hides faults from
// a comparison with a reference.
//
//   auto specs = weight_specs_of([&](const WeightStore& w) { return load_my_net(w); });
//   auto bytes = encode_safetensors(conditioned_weights(specs, /*seed=*/3));

#include <cstdint>
#include <memory>
#include <vector>

#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml::testing {

// Answers every request with a zero-strided view of one zero of the asked
// shape, so that learning the names of a network with very large tensors
// allocates nothing. Such tensors can be held, not computed with.
std::shared_ptr<const WeightBackend> zero_views();

// The names and shapes `load` asks for (F32 on the CPU), in request order,
// each once.
template <class Loader>
std::vector<NamedShape> weight_specs_of(Loader load) {
  auto recording = std::make_shared<RecordingWeights>(zero_views());
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  (void)load(weights);
  return recording->requested_shapes();
}

// One well-scaled F32 tensor (on the CPU) for each named shape.
at::Tensor conditioned_tensor(const NamedShape& spec, std::uint64_t seed);
std::vector<TensorBytes> conditioned_weights(const std::vector<NamedShape>& specs, std::uint64_t seed);

}  // namespace velumi::ml::testing
