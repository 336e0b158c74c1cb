#pragma once
// The fixed prompt embedding the generative inpainting is conditioned on,
// parsed from the bytes carried in the executable on first use and shared by
// every later run of the engine that owns the cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"

namespace velumi::ml::flux2_klein {

struct PromptEmbedding {
  at::Tensor embeds;  // [1, 512, 7680] F32
  at::Tensor ids;     // [1, 512, 4] F32, rows (0, 0, 0, j)
};

class PromptCache {
 public:
  // Over the embedded bytes.
  explicit PromptCache(ComputeDevice device);
  // Over other bytes (tests); they must outlive the cache.
  PromptCache(ComputeDevice device, std::span<const std::uint8_t> bytes);

  // Parses and uploads on the first call that finds the cache empty; a
  // failure leaves it empty. The lock is held only to read or replace the
  // handle, so two first calls may both parse; the later store wins.
  Result<std::shared_ptr<const PromptEmbedding>> get();

 private:
  Result<std::shared_ptr<const PromptEmbedding>> parse() const;

  ComputeDevice device_;
  std::span<const std::uint8_t> bytes_;
  std::mutex mutex_;
  std::shared_ptr<const PromptEmbedding> cached_;
};

}  // namespace velumi::ml::flux2_klein
