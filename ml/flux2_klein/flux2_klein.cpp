// Loading the generative inpainting engine, and the trim
// of the CUDA memory pool after a run.

#include "ml/flux2_klein/flux2_klein.h"

#include <system_error>

#include "base/log/log.h"
#include "ml/common/weights/weight_store.h"
#include "ml/flux2_klein/loaded_cuda_driver.h"
#include "ml/flux2_klein/precomputed.h"
#include "ml/flux2_klein/transformer.h"
#include "ml/flux2_klein/vae.h"

namespace velumi::ml::flux2_klein {
namespace {

constexpr std::uint64_t kLatentChannels = 128;
// Last dimension of the embedded prompt tensor [1, 512, 7680]; the transformer has to take
// contexts of this width.
constexpr std::uint64_t kPromptWidth = 7680;
// CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED.
constexpr int kMemoryPoolsSupportedAttribute = 115;

// Tests existence only, so a directory passes. The error_code form of status reports a failed
// lookup without throwing, and such a failure, for example a parent without search permission,
// also counts as a missing path.
Result<void> check_path(std::string_view label, const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return fail("{} path does not exist: {}", label, path.string());
  return {};
}

// The driver of a CUDA device that can trim its memory pool, else none.
std::shared_ptr<CudaDriver> trimming_driver(const ComputeDevice& device, const Flux2KleinLoadOptions& options) {
  if (!device.is_cuda() || !options.open_cuda_driver) return nullptr;
  std::shared_ptr<CudaDriver> driver = options.open_cuda_driver(device);
  if (!driver) return nullptr;
  // A failed query counts as no support. Without a driver the engine still loads and its trims do
  // nothing.
  auto pools = driver->device_attribute(kMemoryPoolsSupportedAttribute);
  return pools && *pools != 0 ? driver : nullptr;
}

}  // namespace

// Trimming is optional, so a driver that cannot be opened is logged and answered with null instead
// of failing the load.
std::shared_ptr<CudaDriver> Flux2KleinLoadOptions::open_device_driver(const ComputeDevice& device) {
  if (!device.is_cuda() || device.is_simulated()) return nullptr;
  auto driver = LoadedCudaDriver::open("libcuda.so.1", device.ordinal());
  if (!driver) {
    log::debug(kLogTarget, "the CUDA memory pool will not be trimmed", {{"error", driver.error().to_string()}});
    return nullptr;
  }
  return std::shared_ptr<CudaDriver>(std::move(*driver));
}

Flux2Klein::Flux2Klein(std::unique_ptr<const Flux2Transformer> transformer, std::unique_ptr<PromptCache> prompt,
                       ComputeDevice device, std::unique_ptr<const Flux2Vae> vae, std::shared_ptr<CudaDriver> cuda)
    : transformer_(std::move(transformer)),
      prompt_(std::move(prompt)),
      device_(device),
      vae_(std::move(vae)),
      cuda_(std::move(cuda)) {}

// Defined here, where the transformer, autoencoder and prompt cache are complete types; the header
// only declares them, and unique_ptr needs the full type to delete.
Flux2Klein::~Flux2Klein() = default;

// On CUDA this gives a type that flash attention accepts; F32 would be refused there.
DType flux2_model_dtype(const ComputeDevice& device) { return device.is_cuda() ? DType::bf16 : DType::f32; }

// Cheap checks run before costly work: both paths before a device is chosen, and the transformer's
// configuration before the autoencoder is read.
Result<std::shared_ptr<const Flux2Klein>> Flux2Klein::load(const Flux2KleinPaths& paths, bool cpu_only,
                                                           const Flux2KleinLoadOptions& options) {
  VELUMI_TRY(check_path("Flux2 transformer GGUF", paths.transformer));
  VELUMI_TRY(check_path("Flux2 VAE", paths.vae));
  const ComputeDevice device = VELUMI_TRY_VALUE(options.choose_device(cpu_only));
  auto transformer = VELUMI_TRY_CONTEXT(Flux2Transformer::load(paths.transformer, device),
                                        "failed to load Flux2 transformer from {}", paths.transformer.string());
  const Flux2Config& config = transformer.config();
  if (config.in_channels != kLatentChannels)
    return fail("unsupported Flux2 input channel count {}, expected {}", config.in_channels, kLatentChannels);
  // Compared with the constant, not with the prompt bytes, so bytes passed through the options are
  // not measured here.
  if (config.context_in_dim != kPromptWidth)
    return fail("embedded Flux2 prompt has {} channels, expected {} for this transformer", kPromptWidth,
                config.context_in_dim);
  auto prompt = options.prompt_bytes.empty() ? std::make_unique<PromptCache>(device)
                                             : std::make_unique<PromptCache>(device, options.prompt_bytes);
  const Flux2VaeConfig plan = options.vae_plan ? *options.vae_plan : Flux2VaeConfig::defaults();
  auto vae = VELUMI_TRY_CONTEXT(load_flux2_vae(paths.vae, device, flux2_model_dtype(device), plan),
                                "failed to load Flux2 VAE from {}", paths.vae.string());
  // The driver for trimming is opened in this last step, after the loads that can fail, so a
  // failed load does not bind one.
  return std::make_shared<const Flux2Klein>(std::make_unique<const Flux2Transformer>(std::move(transformer)),
                                            std::move(prompt), device,
                                            std::make_unique<const Flux2Vae>(std::move(vae)),
                                            trimming_driver(device, options));
}

// The engine's cuda_driver() can be passed as it is, since null is accepted.
void trim_cuda_memory_pool(const ComputeDevice& device, CudaDriver* driver) {
  if (!device.is_cuda() || driver == nullptr) return;
  (void)driver->trim_memory_pool();
}

}  // namespace velumi::ml::flux2_klein
