#pragma once
// Synthetic weights for the tests of every network: the exact tensor names
// and shapes a network loads, filled with seeded pseudo-random values, written
// as safetensors into a temporary Hugging Face cache so that the real loading
// path (cache lookup, memory map, shape checks, conversion) runs unchanged.
//
// Typical use in a network's test:
//
//   // 1. Learn the names and shapes the loader asks for, without a file.
//   auto recording = std::make_shared<RecordingWeights>();
//   ASSERT_TRUE(load_unet_mask_head(WeightStore(recording, DType::f32, ComputeDevice::cpu())));
//   // 2. Write exactly those tensors into a temporary cache.
//   auto cache = TempHfCache::create().value();
//   auto path = cache.add_synthetic_safetensors("brightfen/comic-text-detector", "unet.safetensors",
//                                               recording->requested_shapes(), {.seed = 7}).value();
//   // 3. Load through the store and compare a forward pass with a PyTorch
//   //    reference that reads the same file (see ml/tests/ref/).
//
// Values are uniform in [-scale, scale], drawn from a SplitMix64 stream seeded
// by the seed and the tensor's name (so adding a tensor never changes the
// values of the others, and the values are the same on every platform).
// Tensors whose name ends in "running_var" get values in [0.5, 1.5], so that
// batch-norm variances are positive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/weights/dtype.h"
#include "ml/common/weights/weight_backend.h"

// Declared only: the tensor headers stay out of the files that include this one.
namespace at {
class Tensor;
}  // namespace at

namespace velumi::ml::testing {

struct NamedShape {
  std::string name;
  Shape shape;

  bool operator==(const NamedShape&) const = default;
};

struct SyntheticOptions {
  std::uint64_t seed = 0;
  // The stored element type of every tensor.
  DType dtype = DType::f32;
  float scale = 0.5f;
};

// One tensor's values as F32 on the CPU.
at::Tensor synthetic_tensor(const NamedShape& entry, std::uint64_t seed, float scale = 0.5f);

std::vector<TensorBytes> synthetic_weights(const std::vector<NamedShape>& shapes, const SyntheticOptions& options);

Result<void> write_synthetic_safetensors(const std::filesystem::path& path, const std::vector<NamedShape>& shapes,
                                         const SyntheticOptions& options);

// A Hugging Face cache in a new temporary folder, removed with the object.
// Files are added under one commit, as a download would leave them: the
// content in blobs/<entity tag>, an absolute link in snapshots/<commit>/, and
// refs/main naming the commit.
class TempHfCache {
 public:
  static Result<TempHfCache> create();
  TempHfCache(TempHfCache&& other) noexcept;
  TempHfCache& operator=(TempHfCache&&) = delete;
  ~TempHfCache();

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::string& commit() const { return commit_; }

  // Returns the snapshot path of the file.
  Result<std::filesystem::path> add_file(std::string_view repository, std::string_view file_name,
                                         const std::vector<std::uint8_t>& content);
  Result<std::filesystem::path> add_synthetic_safetensors(std::string_view repository, std::string_view file_name,
                                                          const std::vector<NamedShape>& shapes,
                                                          const SyntheticOptions& options);

 private:
  TempHfCache(std::filesystem::path root, std::string commit);

  std::filesystem::path root_;
  std::filesystem::path cache_dir_;
  std::string commit_;
};

}  // namespace velumi::ml::testing
