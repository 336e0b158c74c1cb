#pragma once
// LaMa over a page: checks the inputs, plans crop windows around the text
// blocks, runs the crop strategy with the network as its runner and restores
// the page's transparency.
//
//   auto page = lama::inference_with_blocks(model, source, mask, bubbles, blocks).value();
//
// Spans "inference", "inference_with_blocks", "inference_with_config_and_blocks",
// "inference_model" (with "preprocess", "forward" with the network input's
// `width` and `height`, "postprocess") and events
// "lama text-aware crop planning" (`text_block_count`, `crop_window_count`),
// "lama bubble fill fast path" (`filled_pixels`), all debug under `kLogTarget`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_strategy.h"
#include "ml/lama/lama_dims.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::lama {

class LamaModel;

inline constexpr std::string_view kLogTarget = "velumi_ml::lama";
inline constexpr std::string_view kRepository = "brightfen/lama-manga";
inline constexpr std::string_view kWeightsFile = "lama-manga.safetensors";

// Crops smaller than this on a side are mirrored up to it for the run: the
// network needs at least 9 pixels, and windows are planned at least this big.
inline constexpr std::uint32_t kMinRunSide = 16;

// The generator from "lama-manga.safetensors", read whole into memory ("failed
// to read {path}" on error), in F32 on `device`.
// `dims` other than the published ones serve tests.
Result<std::shared_ptr<const LamaModel>> load_lama_file(const std::filesystem::path& weights,
                                                        const ComputeDevice& device, const LamaDims& dims);

// Crop above 800 px, margin 128, scale above 1280, pad to multiples of 8.
inpainting::InpaintConfig inference_config();

// The page in any pixel format; mask and bubble labels of its size in any
// format. The result is 8-bit RGB, or 8-bit RGBA when the page has alpha.
Result<image::DecodedImage> inference(const LamaModel& model, const image::DecodedImage& image,
                                      const image::DecodedImage& mask, const image::DecodedImage& bubbles);
Result<image::DecodedImage> inference_with_blocks(const LamaModel& model, const image::DecodedImage& image,
                                                  const image::DecodedImage& mask, const image::DecodedImage& bubbles,
                                                  std::span<const TextBlock> blocks);
// Fails with "image/mask/bubble dimensions dismatch: image is (800, 600),
// mask is (…), bubble is (…)" before anything runs.
Result<image::DecodedImage> inference_with_config_and_blocks(const LamaModel& model, const image::DecodedImage& image,
                                                             const image::DecodedImage& mask,
                                                             const image::DecodedImage& bubbles,
                                                             std::span<const TextBlock> blocks,
                                                             const inpainting::InpaintConfig& config);

// The strategy's runner: RGB crop, its mask and optionally its labels → RGB
// of the crop's size. Plain balloons are filled first; the network runs only
// on what is left (never for an empty mask).
Result<image::DecodedImage> inference_model(const LamaModel& model, const image::DecodedImage& rgb,
                                            const image::DecodedImage& mask, const image::DecodedImage* labels);

// One window per block (its box grown by a margin that adds about 70 % to its
// area, limited by the nearer page border on each axis, and then widened to at
// least `kMinRunSide` a side within the page), windows that overlap or touch
// merged, sorted by (x0, y0, x1, y1).
std::vector<inpainting::CropWindow> plan_text_crop_windows(std::span<const TextBlock> blocks, std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace velumi::ml::lama
