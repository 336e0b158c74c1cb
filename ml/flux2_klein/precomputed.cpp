/*
 * Turns a safetensors blob holding the prompt embedding into device tensors and caches the result.
 * `get` answers from the cache when it can; otherwise it calls `parse`, which checks the tensor,
 * copies it to the device and builds matching position ids.
 */
#include "ml/flux2_klein/precomputed.h"

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/engine_call.h"
#include "ml/common/weights/safetensors_file.h"
#include "ml/flux2_klein/embedded_prompt.h"
#include "ml/flux2_klein/latents.h"

namespace velumi::ml::flux2_klein {
namespace {

constexpr std::int64_t kPromptTokens = 512;
constexpr std::int64_t kPromptWidth = 7680;

}  // namespace

PromptCache::PromptCache(ComputeDevice device) : PromptCache(device, embedded_prompt_bytes()) {}

PromptCache::PromptCache(ComputeDevice device, std::span<const std::uint8_t> bytes)
    : device_(device), bytes_(bytes) {}

Result<std::shared_ptr<const PromptEmbedding>> PromptCache::get() {
  {
    std::lock_guard lock(mutex_);
    if (cached_) return cached_;
  }
  auto fresh = VELUMI_TRY_VALUE(parse());
  std::lock_guard lock(mutex_);
  cached_ = fresh;
  // Returns its own result, not `cached_`: if two threads parsed at once, each keeps a valid
  // handle, and the one replaced lives until its last holder lets go.
  return fresh;
}

Result<std::shared_ptr<const PromptEmbedding>> PromptCache::parse() const {
  auto file = VELUMI_TRY_VALUE(SafetensorsFile::from_static_bytes(bytes_));
  if (!file.contains("prompt_embeds")) return fail("prompt.safetensors is missing prompt_embeds");
  auto stored = VELUMI_TRY_VALUE(file.fetch("prompt_embeds", nullptr));
  // Checked before the upload, since the ids below are built for exactly `kPromptTokens`
  // positions.
  if (stored.sizes() != at::IntArrayRef{1, kPromptTokens, kPromptWidth})
    return fail("prompt_embeds shape ({}) does not match expected (1, {}, {})", fmt::join(stored.sizes(), ", "),
                kPromptTokens, kPromptWidth);
  // A copy on the device: the stored tensor may be a view of read-only data.
  auto embeds = VELUMI_TRY_VALUE(engine_call([&] {
    return stored.to(torch_device(device_), /*non_blocking=*/false, /*copy=*/true);
  }));
  auto ids = VELUMI_TRY_VALUE(text_position_ids(1, kPromptTokens, device_));
  return std::make_shared<const PromptEmbedding>(PromptEmbedding{std::move(embeds), std::move(ids)});
}

}  // namespace velumi::ml::flux2_klein
