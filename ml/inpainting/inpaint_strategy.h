#pragma once
// How a page meets an inpainting network: whole, scaled down, or cut into
// windows around the parts of the mask, and how the network's output goes
// back into the page. The network stays outside, behind an `InpaintRunner`.
//
//   InpaintConfig config{.crop_trigger_size = 800, .crop_margin = 128, .resize_limit = 1280,
//                        .pad_multiple = 8, .strategy = InpaintStrategy::Crop};
//   auto out = crop_strategy_with_windows(runner, rgb, mask, labels, config, windows);
//
// In crop mode and when scaling, only masked pixels change. Events (debug,
// target `kStrategyLogTarget`): "inpaint crop strategy: caller-supplied crop
// windows" and "inpaint crop strategy: one forward per mask contour" with
// `count`, "inpaint resize strategy" with `from_w`, `from_h`, `to_w`, `to_h`.
//
// Images are 8-bit RGB; masks and bubble labels 8-bit grey of the image's
// size (callers check the sizes).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/inpainting/inpaint_images.h"

namespace velumi::ml::inpainting {

inline constexpr std::string_view kStrategyLogTarget = "velumi_ml::inpainting::strategy";

enum class InpaintStrategy : std::uint8_t { Whole = 0, Resize = 1, Crop = 2 };

struct InpaintConfig {
  // Crop: the page is cut into windows only when its longer side is larger.
  std::uint32_t crop_trigger_size = 800;
  // Context added on each side of a mask part's box.
  std::uint32_t crop_margin = 128;
  // Longest side of one network run; larger images and windows are scaled down.
  std::uint32_t resize_limit = 1280;
  // Network inputs are padded to multiples of it; 0 = no padding.
  std::uint32_t pad_multiple = 8;
  InpaintStrategy strategy = InpaintStrategy::Crop;
  // A job's stop flag, read before every network run: once set, the call
  // ends with "cancelled" instead of running the next window.
  const std::atomic<bool>* cancel = nullptr;
};

// The model callback: an RGB image, its mask and optionally bubble labels,
// all of one size (multiples of `pad_multiple`) → the inpainted RGB image of
// that size, or an error. Called one run at a time.
using InpaintRunner = std::function<Result<image::DecodedImage>(
    const image::DecodedImage& rgb, const image::DecodedImage& mask, const image::DecodedImage* labels)>;

// The strategy of `config` over the page. In crop mode the windows are
// `windows` (clamped to the page, empty ones skipped) when given, one per
// part of the mask otherwise; mask pixels that the given windows leave
// untouched are then inpainted one window per remaining part, so that every
// mask pixel is redrawn. A runner error ends the call.
Result<image::DecodedImage> crop_strategy_with_windows(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                       const image::DecodedImage& mask,
                                                       const image::DecodedImage* labels, const InpaintConfig& config,
                                                       std::span<const CropWindow> windows);

// The same with no windows given.
Result<image::DecodedImage> crop_strategy_per_contour(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                      const image::DecodedImage& mask,
                                                      const image::DecodedImage* labels, const InpaintConfig& config);

// One run on the image scaled so that its longer side is `limit` (triangle
// filter; the mask re-binarised; labels by nearest neighbour), scaled back
// with Catmull-Rom; pixels whose mask value is below 127 keep the input.
Result<image::DecodedImage> resize_strategy_run(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                const image::DecodedImage& mask, const image::DecodedImage* labels,
                                                std::uint32_t limit, std::uint32_t multiple);

// One run on the inputs padded on the right and bottom to multiples of
// `multiple`, the result cut back. A result smaller than the unpadded input
// fails with "inpainting runner returned {w}x{h} for a {w}x{h} input".
Result<image::DecodedImage> pad_and_run(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                        const image::DecodedImage& mask, const image::DecodedImage* labels,
                                        std::uint32_t multiple);

// The window of a mask part: the box widened by `margin` on each side around
// its centre, pushed back inside the image, at least one pixel each way.
CropWindow crop_around_box(const CropWindow& box, std::uint32_t margin, std::uint32_t width, std::uint32_t height);

// The window clamped to the image; none when nothing is left.
std::optional<CropWindow> crop_to_window(const CropWindow& window, std::uint32_t width, std::uint32_t height);

// Pixels of the window (at x, y of `out`) where `mask_cut` is non-zero take
// the result's pixel; `clear_mask_pixels` zeroes the same pixels of `work`.
void paste_masked_pixels(image::DecodedImage& out, const image::DecodedImage& result,
                         const image::DecodedImage& mask_cut, std::uint32_t x, std::uint32_t y);
void clear_mask_pixels(image::DecodedImage& work, const image::DecodedImage& mask_cut, std::uint32_t x,
                       std::uint32_t y);

// Padding on the right and bottom to `width` × `height` (never smaller than
// the image): by symmetric reflection that repeats the edge (a 3-wide row
// a b c continues c b a a b), or with zeros for labels.
image::DecodedImage pad_rgb_reflect(const image::DecodedImage& rgb, std::uint32_t width, std::uint32_t height);
image::DecodedImage pad_mask_reflect(const image::DecodedImage& mask, std::uint32_t width, std::uint32_t height);
image::DecodedImage pad_labels_zero(const image::DecodedImage& labels, std::uint32_t width, std::uint32_t height);

}  // namespace velumi::ml::inpainting
