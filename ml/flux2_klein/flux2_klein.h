#pragma once
// The generative inpainting engine: the quantised diffusion transformer, the
// image autoencoder and the fixed prompt embedding on one device, and the
// call that redraws the masked region of a page.
//
//   auto engine = Flux2Klein::load({.transformer = gguf, .vae = decoder}, cpu_only);
//   auto page = inpaint_with_reference(**engine, image, mask, nullptr, Flux2InpaintOptions{});
//
// Only a crop around the mask goes through the model, and the result is
// blended back through the mask, so pixels where the mask is 0 come out as
// they went in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/flux2_klein/cuda_driver.h"
#include "ml/flux2_klein/model_files.h"

namespace velumi::ml::flux2_klein {

// Tensor code stays behind these (see transformer.h, vae.h, precomputed.h).
class Flux2Transformer;
class Flux2Vae;
struct Flux2VaeConfig;
class PromptCache;

struct Flux2KleinPaths {
  std::filesystem::path transformer;  // the GGUF file
  std::filesystem::path vae;          // the autoencoder's safetensors file
};

struct Flux2InpaintOptions {
  std::uint64_t steps = 4;  // 0 counts as 1
  double strength = 1.0;    // share of the schedule run, clamped to [0, 1]; ≤ 0 changes nothing
  std::uint32_t max_pixels = 1'048'576;  // working-size budget, 0: none
  // Growth of the mask before it becomes the latent mask; the crop margin
  // is max(mask_grow, 64).
  std::uint8_t mask_grow = 16;
  // The noise of the run; absent: fresh random noise each call.
  std::optional<std::uint64_t> seed{};
};

// What `Flux2Klein::load` takes from the process; the defaults serve the
// program, tests replace them.
struct Flux2KleinLoadOptions {
  std::function<Result<ComputeDevice>(bool cpu)> choose_device = [](bool cpu) { return device(cpu); };
  // The autoencoder's channel plan; none: the model's fixed one.
  std::shared_ptr<const Flux2VaeConfig> vae_plan{};
  // The prompt embedding's safetensors bytes (empty: the embedded ones);
  // they must outlive the engine.
  std::span<const std::uint8_t> prompt_bytes{};
  // The CUDA driver of a CUDA device, for trimming its memory pool; none
  // when it cannot be bound.
  std::function<std::shared_ptr<CudaDriver>(const ComputeDevice&)> open_cuda_driver = open_device_driver;

  static std::shared_ptr<CudaDriver> open_device_driver(const ComputeDevice& device);
};

// BF16 on any CUDA device (ZLUDA's too), F32 on the CPU.
DType flux2_model_dtype(const ComputeDevice& device);

class Flux2Klein {
 public:
  static Result<std::shared_ptr<const Flux2Klein>> load(const Flux2KleinPaths& paths, bool cpu_only,
                                                        const Flux2KleinLoadOptions& options = {});

  const Flux2Transformer& transformer() const { return *transformer_; }
  // Filled on the first run; its lock makes it safe to share.
  PromptCache& prompt() const { return *prompt_; }
  const ComputeDevice& device() const { return device_; }
  const Flux2Vae& vae() const { return *vae_; }
  DType dtype() const { return flux2_model_dtype(device_); }
  // Bound only on a CUDA device whose memory pools can be trimmed.
  CudaDriver* cuda_driver() const { return cuda_.get(); }

  Flux2Klein(std::unique_ptr<const Flux2Transformer> transformer, std::unique_ptr<PromptCache> prompt,
             ComputeDevice device, std::unique_ptr<const Flux2Vae> vae, std::shared_ptr<CudaDriver> cuda);
  ~Flux2Klein();

 private:
  std::unique_ptr<const Flux2Transformer> transformer_;
  std::unique_ptr<PromptCache> prompt_;
  ComputeDevice device_;
  std::unique_ptr<const Flux2Vae> vae_;
  std::shared_ptr<CudaDriver> cuda_;
};

// Redraws where `mask` is non-zero; the result has the image's size, 8-bit
// RGBA when the image has an alpha channel, else 8-bit RGB (an unchanged copy
// in the image's own layout when `strength` ≤ 0). `reference` is an optional
// second condition image of any size.
Result<image::DecodedImage> inpaint_with_reference(const Flux2Klein& engine, const image::DecodedImage& image,
                                                   const image::DecodedImage& mask,
                                                   const image::DecodedImage* reference,
                                                   const Flux2InpaintOptions& options);

// The diffusion run on one whole image (the crop of `inpaint_with_reference`);
// the device's memory pool is trimmed on every way out.
Result<image::DecodedImage> denoise(const Flux2Klein& engine, const image::DecodedImage& image,
                                    const image::DecodedImage& mask, const image::DecodedImage* reference,
                                    const Flux2InpaintOptions& options);

// Returns the device memory pool's cached memory to the driver; nothing on
// the CPU or without a driver. Failures are dropped.
void trim_cuda_memory_pool(const ComputeDevice& device, CudaDriver* driver);

}  // namespace velumi::ml::flux2_klein
