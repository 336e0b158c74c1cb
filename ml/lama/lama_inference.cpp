/*
 * Turns a page, its mask and its balloon labels into an inpainted page. The shorter entry points
 * end in `inference_with_config_and_blocks`, which converts the inputs, plans windows from the
 * text blocks and gives the crop strategy a callback to `inference_model`. That step tries the
 * plain balloon fill first and sends what remains to `run_network`, which converts between pixel
 * bytes and tensors around the model's forward pass. Failures return early as a `Result`, and the
 * model is shared by const reference, so the caller must keep it alive during the run.
 */
#include "ml/lama/lama_inference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "base/fs/read_file.h"
#include "base/log/log.h"
#include "ml/common/device/torch_device.h"
#include "ml/inpainting/balloon_fill.h"
#include "ml/inpainting/inpaint_page.h"
#include "ml/inpainting/inpaint_mask.h"
#include "ml/lama/lama_model.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::lama {
namespace {

using inpainting::CropWindow;

constexpr HfModelPackage kPackages[] = {
    {.id = "model:lama:weights", .order = 130, .repository = kRepository, .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

std::uint32_t saturate_u32(double v) {
  // NaN needs its own test: it compares false with everything, would pass both range checks and
  // reach the cast, which is undefined for values outside the target type.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// [lo, hi) widened around its middle to `side` within [0, limit) (the whole
// axis when it is shorter).
void widen_axis(std::uint32_t& lo, std::uint32_t& hi, std::uint32_t side, std::uint32_t limit) {
  if (hi - lo >= side) return;
  if (limit <= side) {
    lo = 0, hi = limit;
    return;
  }
  // The missing length is split around the middle, then shifted inward at a border. For side 16
  // and limit 100, [10, 14) has grow 12 and becomes [4, 20); [95, 99) first becomes [89, 105) and
  // is then moved to [84, 100).
  const std::uint32_t grow = side - (hi - lo);
  lo = lo >= grow / 2 ? lo - grow / 2 : 0;
  hi = lo + side;
  if (hi > limit) hi = limit, lo = limit - side;
}

// The comparisons are inclusive although the windows are half-open, so [0, 10) and [10, 20), which
// share an edge but no pixel, count as touching and get merged.
bool touches(const CropWindow& e, const CropWindow& w) {
  return e.x0 <= w.x1 && e.x1 >= w.x0 && e.y0 <= w.y1 && e.y1 >= w.y0;
}

auto window_key(const CropWindow& w) { return std::tuple(w.x0, w.y0, w.x1, w.y1); }

// The key holds all four edges, so windows that compare equal are identical and the unstable sort
// still gives one definite order.
void sort_windows(std::vector<CropWindow>& windows) {
  std::ranges::sort(windows, [](const CropWindow& a, const CropWindow& b) { return window_key(a) < window_key(b); });
}

Result<image::DecodedImage> run_network(const LamaModel& model, const image::DecodedImage& rgb,
                                        const image::DecodedImage& mask) {
  LogSpan span(kLogTarget, "inference_model");
  const std::int64_t h = rgb.height, w = rgb.width;
  at::Tensor image, mask_tensor;
  {
    LogSpan pre(kLogTarget, "preprocess");
    VELUMI_TRY(tensor_try([&] {
      const c10::Device device = torch_device(model.device());
      auto bytes = const_cast<std::uint8_t*>(rgb.pixels.data());
      // The blob borrows the caller's bytes, and on the CPU the device step may share them too.
      // The change to float makes a new tensor, so the in-place scaling below does not write into
      // `rgb`.
      image = at::from_blob(bytes, {1, h, w, 3}, at::kByte).to(device).permute({0, 3, 1, 2}).to(at::kFloat);
      image.mul_(1.0f / 255.0f);
      auto mask_bytes = const_cast<std::uint8_t*>(mask.pixels.data());
      // Mask bytes 0 and 1 both become 0.0; 2 and above become 1.0, so the network gets a hard
      // mask without partial weights.
      mask_tensor = at::from_blob(mask_bytes, {1, 1, h, w}, at::kByte).to(device).gt(1).to(at::kFloat);
    }));
  }
  at::Tensor output;
  {
    LogSpan forward(kLogTarget, "forward", {{"width", w}, {"height", h}});
    output = VELUMI_TRY_VALUE(model.forward(image, mask_tensor));
  }
  LogSpan post(kLogTarget, "postprocess");
  return engine_result([&]() -> Result<image::DecodedImage> {
    const at::Tensor chw = output.squeeze(0);
    if (chw.dim() != 3 || chw.size(0) != 3) return fail("expected 3 channels in output, got {}", chw.dim() > 0 ? chw.size(0) : 0);
    // Clamping comes before the byte cast, which has no defined result outside 0 to 255. The cast
    // truncates, so 0.999 gives 254.745 and then 254. `contiguous` turns the permuted view into
    // packed RGB rows, which the linear copy below relies on.
    const at::Tensor bytes =
        chw.mul(255.0f).clamp_(0.0f, 255.0f).permute({1, 2, 0}).to(at::kByte).contiguous().to(at::kCPU);
    image::DecodedImage out{.width = static_cast<std::uint32_t>(chw.size(2)),
                            .height = static_cast<std::uint32_t>(chw.size(1)),
                            .format = image::kRgb8,
                            .pixels = {}};
    // Widening before the multiplication keeps the product from wrapping in 32 bits.
    const std::size_t count = std::size_t(out.width) * out.height * 3;
    if (std::size_t(bytes.numel()) < count) return fail("failed to create image buffer from model output");
    out.pixels.assign(bytes.data_ptr<std::uint8_t>(), bytes.data_ptr<std::uint8_t>() + count);
    return out;
  });
}

}  // namespace

Result<std::shared_ptr<const LamaModel>> load_lama_file(const std::filesystem::path& weights,
                                                        const ComputeDevice& device, const LamaDims& dims) {
  auto bytes = read_file(weights);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("failed to read {}", weights.string())));
  std::vector<std::uint8_t> data(bytes->size());
  std::memcpy(data.data(), bytes->data(), data.size());
  bytes->clear();
  WeightStore store = VELUMI_TRY_VALUE(WeightStore::from_safetensors_bytes(std::move(data), DType::f32, device));
  return std::make_shared<const LamaModel>(VELUMI_TRY_VALUE(LamaModel::load(std::move(store), dims)));
}

inpainting::InpaintConfig inference_config() {
  return {.crop_trigger_size = 800,
          .crop_margin = 128,
          .resize_limit = 1280,
          .pad_multiple = 8,
          .strategy = inpainting::InpaintStrategy::Crop};
}

Result<image::DecodedImage> inference(const LamaModel& model, const image::DecodedImage& image,
                                      const image::DecodedImage& mask, const image::DecodedImage& bubbles) {
  LogSpan span(kLogTarget, "inference");
  // With an empty block list no windows are planned, and the strategy receives an empty list.
  return inference_with_config_and_blocks(model, image, mask, bubbles, {}, inference_config());
}

Result<image::DecodedImage> inference_with_blocks(const LamaModel& model, const image::DecodedImage& image,
                                                  const image::DecodedImage& mask, const image::DecodedImage& bubbles,
                                                  std::span<const TextBlock> blocks) {
  LogSpan span(kLogTarget, "inference_with_blocks");
  return inference_with_config_and_blocks(model, image, mask, bubbles, blocks, inference_config());
}

Result<image::DecodedImage> inference_with_config_and_blocks(const LamaModel& model, const image::DecodedImage& image,
                                                             const image::DecodedImage& mask,
                                                             const image::DecodedImage& bubbles,
                                                             std::span<const TextBlock> blocks,
                                                             const inpainting::InpaintConfig& config) {
  LogSpan span(kLogTarget, "inference_with_config_and_blocks");
  const inpainting::InpaintPage page = VELUMI_TRY_VALUE(inpainting::prepare_inpaint_page(image, mask, bubbles));
  std::vector<CropWindow> windows;
  // The list also stays empty when blocks were given but none has an area inside the page.
  if (!blocks.empty()) {
    windows = plan_text_crop_windows(blocks, image.width, image.height);
    if (!windows.empty())
      log::debug(kLogTarget, "lama text-aware crop planning",
                 {{"text_block_count", blocks.size()}, {"crop_window_count", windows.size()}});
  }
  // The runner holds the model by reference, so it must not be kept longer than the model lives.
  const inpainting::InpaintRunner runner = [&model](const image::DecodedImage& crop, const image::DecodedImage& crop_mask,
                                                    const image::DecodedImage* crop_labels) {
    return inference_model(model, crop, crop_mask, crop_labels);
  };
  image::DecodedImage result = VELUMI_TRY_VALUE(
      inpainting::crop_strategy_with_windows(runner, page.rgb, page.mask, &page.labels, config, windows));
  // Alpha has to come from the original `image`, because the network path carries three colour
  // channels.
  return inpainting::with_page_alpha(std::move(result), image, page.mask);
}

Result<image::DecodedImage> inference_model(const LamaModel& model, const image::DecodedImage& rgb,
                                            const image::DecodedImage& mask, const image::DecodedImage* labels) {
  if (!inpainting::any_set(mask)) return rgb;
  const image::DecodedImage* crop = &rgb;
  const image::DecodedImage* crop_mask = &mask;
  // Declared outside the branch because `crop` and `crop_mask` may point into it until the end of
  // the function.
  inpainting::BalloonFillResult filled;
  if (labels) {
    filled = inpainting::balloon_fill_fast_path(rgb, mask, *labels);
    log::debug(kLogTarget, "lama bubble fill fast path", {{"filled_pixels", filled.filled_pixels}});
    // The fill has covered the whole mask, so its image is already the result and the network run
    // is saved.
    if (!inpainting::any_set(filled.mask)) return std::move(filled.image);
    crop = &filled.image;
    crop_mask = &filled.mask;
  }
  if (crop->width >= kMinRunSide && crop->height >= kMinRunSide) return run_network(model, *crop, *crop_mask);
  // Too small for the network's mirror paddings: run it mirrored out, cut back.
  const std::uint32_t w = std::max(crop->width, kMinRunSide), h = std::max(crop->height, kMinRunSide);
  // A 10 × 40 crop runs as 16 × 40 and is cut back to 10 × 40. The cut starts at the origin, so it
  // relies on the padding adding its pixels on the right and at the bottom.
  const image::DecodedImage out = VELUMI_TRY_VALUE(run_network(model, inpainting::pad_rgb_reflect(*crop, w, h),
                                                               inpainting::pad_mask_reflect(*crop_mask, w, h)));
  return inpainting::cut_window(out, CropWindow{0, 0, crop->width, crop->height});
}

std::vector<CropWindow> plan_text_crop_windows(std::span<const TextBlock> blocks, std::uint32_t width,
                                               std::uint32_t height) {
  std::vector<CropWindow> windows;
  for (const TextBlock& block : blocks) {
    // Rounding goes outward, so partly covered pixels belong to the box. A negative start
    // saturates to 0, and taking the maximum with the start keeps a negative size from reversing
    // the box.
    const double fx0 = std::floor(double(block.x)), fy0 = std::floor(double(block.y));
    const std::uint32_t x0 = saturate_u32(fx0), y0 = saturate_u32(fy0);
    const std::uint32_t x1 =
        std::min(saturate_u32(std::max(std::ceil(double(block.x) + double(block.width)), fx0)), width);
    const std::uint32_t y1 =
        std::min(saturate_u32(std::max(std::ceil(double(block.y) + double(block.height)), fy0)), height);
    // Drops boxes without area on the page: at width 800, a block from 900 to 950 has its end
    // limited to 800, below its start. NaN coordinates end up here too, as their end saturates to
    // 0.
    if (x1 <= x0 || y1 <= y0) continue;
    const double bw = x1 - x0, bh = y1 - y0, s = bw + bh;
    // Positive root m of (bw + 2m)(bh + 2m) = 1.7 · bw · bh. For 100 × 100, s is 200 and the root
    // is (√68000 − 200) / 4 ≈ 15.2, rounded to 15; the 130 × 130 window has 1.69 times the area.
    const double margin = std::clamp(std::round((std::sqrt(s * s + 4.0 * 0.7 * bw * bh) - s) / 4.0), 0.0, 4294967295.0);
    const auto m = static_cast<std::uint32_t>(margin);
    // One margin serves both sides of an axis, which keeps the text centred: with m = 15, a box
    // [5, 105) grows by 5 each way to [0, 110). The limits also keep the unsigned subtractions
    // below from wrapping.
    const std::uint32_t mx = std::min({m, x0, width - x1}), my = std::min({m, y0, height - y1});
    CropWindow window{x0 - mx, y0 - my, std::min(width, x1 + mx), std::min(height, y1 + my)};
    if (inpainting::window_empty(window)) continue;
    widen_axis(window.x0, window.x1, kMinRunSide, width);
    widen_axis(window.y0, window.y1, kMinRunSide, height);
    windows.push_back(window);
  }
  sort_windows(windows);
  std::vector<CropWindow> merged;
  // Between rounds no two windows in `merged` touch. A new window absorbs those it touches and
  // joins the list as their bounding box.
  for (CropWindow w : windows) {
    for (std::size_t i = 0; i < merged.size();) {
      if (!touches(merged[i], w)) {
        ++i;
        continue;
      }
      const CropWindow e = merged[i];
      merged[i] = merged.back();
      merged.pop_back();
      w = CropWindow{std::min(w.x0, e.x0), std::min(w.y0, e.y0), std::max(w.x1, e.x1), std::max(w.y1, e.y1)};
      // The grown box can reach windows already passed, so the scan restarts. With (0, 0, 20, 20)
      // and (0, 60, 100, 80) in the list, (50, 10, 70, 70) misses the first and absorbs the
      // second; the result (0, 10, 100, 80) now touches the first.
      i = 0;
    }
    merged.push_back(w);
  }
  // Removal by swapping with the last element disturbs the order, hence the second sort.
  sort_windows(merged);
  return merged;
}

}  // namespace velumi::ml::lama
