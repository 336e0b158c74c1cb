#pragma once
// The AOT network over a page: the page is run whole, scaled down first when
// its longer side exceeds the model's `default_max_side`, plain balloons are
// filled without the network, and the page's transparency is restored.
//
//   auto page = aot_inpainting::inference(model, source, mask, bubbles).value();
//
// Spans "inference", "inference_with_config", "forward" (the network run, with
// its input's `width` and `height`) and events "aot bubble fill fast path"
// (`filled_pixels`) at debug level, "aot inpainting timings" (`width`,
// `height`, `resize_limit`, `total_ms`) at info, under `kLogTarget`.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/inpainting/inpaint_strategy.h"

// Declared only: the tensor headers stay out of the files that include this one.
namespace at {
class Tensor;
}  // namespace at

namespace velumi::ml::aot_inpainting {

class AotInpaintingModel;

inline constexpr std::string_view kLogTarget = "velumi_ml::aot_inpainting";

// The generator from its two files: "config.json" read, parsed ("failed to
// parse {path}" around the reader's error) and validated, then
// "model.safetensors" memory-mapped in `dtype` on `device`.
Result<std::shared_ptr<const AotInpaintingModel>> load_aot_files(const std::filesystem::path& config,
                                                                 const std::filesystem::path& weights,
                                                                 const ComputeDevice& device, DType dtype);

// Resize strategy with the model's largest side and padding multiple.
inpainting::InpaintConfig inference_config(const AotInpaintingModel& model);

Result<image::DecodedImage> inference(const AotInpaintingModel& model, const image::DecodedImage& image,
                                      const image::DecodedImage& mask, const image::DecodedImage& bubbles);
// Fails with "image/mask/bubble dimensions dismatch: …" before anything runs.
// The result is 8-bit RGB, or 8-bit RGBA when the page has alpha.
Result<image::DecodedImage> inference_with_config(const AotInpaintingModel& model, const image::DecodedImage& image,
                                                  const image::DecodedImage& mask,
                                                  const image::DecodedImage& bubbles,
                                                  const inpainting::InpaintConfig& config);

// The strategy's runner: RGB crop, 0/255 mask, optional labels → RGB of the
// crop's size in which only masked pixels differ from the crop (filled from
// the balloon or from the network). Crops whose sides are not multiples of 4
// are mirrored out to them for the network and cut back.
Result<image::DecodedImage> inpaint_crop(const AotInpaintingModel& model, const image::DecodedImage& crop,
                                         const image::DecodedImage& mask, const image::DecodedImage* labels);

// [1, 3, H, W] in −1 … 1 (any type or device) → 8-bit RGB; fails with
// "expected 3 output channels, got 4".
Result<image::DecodedImage> output_to_image(const at::Tensor& output);

}  // namespace velumi::ml::aot_inpainting
