/*
 * Feeds a page to the inpainting network whole, scaled down or window by window, and puts the
 * redrawn pixels back. In crop mode two images pass from window to window: `out` collects the
 * results and `work` holds the mask pixels still to be redrawn. A window cuts its input from both,
 * runs the network, pastes into `out` and then clears `work`, so a later window sees finished
 * neighbours and redraws nothing twice. Every route reaches the network through pad_and_run, which
 * pads the input and checks the returned size. An error or a cancellation ends the call without a
 * partial result.
 */
#include "ml/inpainting/inpaint_strategy.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/image/crop.h"
#include "base/image/resize.h"
#include "base/log/log.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::ml::inpainting {
namespace {

std::uint32_t round_up(std::uint32_t value, std::uint32_t multiple) {
  if (multiple == 0) return value;
  // Taken in 64 bits so that a value near the 32-bit limit cannot wrap, then capped at the largest
  // multiple that fits. With multiple 8, 801 gives 808 and 800 stays 800.
  const std::uint64_t up = (std::uint64_t(value) + multiple - 1) / multiple * multiple;
  return std::uint32_t(std::min<std::uint64_t>(up, 0xFFFFFFFFu / multiple * multiple));
}

// Source index of padded position i for a source of n positions.
std::uint32_t reflected(std::uint32_t i, std::uint32_t n) {
  if (i < n) return i;
  // For n = 3, positions 3, 4 and 5 read 2, 1 and 0, and position 6 reads 0 again. The test needs
  // 64 bits because 2 * n may wrap; the subtraction may wrap too, but its true value is below n
  // and so comes out right.
  if (i < 2 * std::uint64_t(n)) return 2 * n - 1 - i;
  return (i - n) % n;
}

// Works for any pixel format. `width` must not be below the source's, since each row is copied in
// full before it is widened.
image::DecodedImage pad_reflect(const image::DecodedImage& source, std::uint32_t width, std::uint32_t height) {
  const unsigned bpp = source.format.bytes_per_pixel();
  image::DecodedImage out = filled_image(width, height, source.format, 0);
  // An empty source has no pixel to mirror, and `reflected` would divide by zero for n = 0.
  if (source.width == 0 || source.height == 0) return out;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = source.pixels.data() + std::size_t(reflected(y, source.height)) * source.row_bytes();
    std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.row_bytes();
    std::copy_n(row, source.row_bytes(), dst);
    // Rows below the source already come from a mirrored row, so the bottom right corner is
    // reflected both ways.
    for (std::uint32_t x = source.width; x < width; ++x)
      std::copy_n(row + std::size_t(reflected(x, source.width)) * bpp, bpp, dst + std::size_t(x) * bpp);
  }
  return out;
}

// The box of the mask's values of at least `threshold`; none when there are none.
std::optional<CropWindow> box_at_least(const image::DecodedImage& mask, std::uint8_t threshold) {
  // Starts inside out (left edge at the width, right edge at 0), so the first hit sets all four
  // edges and a box without hits stays empty.
  CropWindow box{mask.width, mask.height, 0, 0};
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    const std::uint8_t* row = mask.pixels.data() + std::size_t(y) * mask.width;
    for (std::uint32_t x = 0; x < mask.width; ++x)
      if (row[x] >= threshold) {
        box.x0 = std::min(box.x0, x), box.x1 = std::max(box.x1, x + 1);
        // Rows are visited downwards, so the latest hit is the lowest and y1 needs no max.
        box.y0 = std::min(box.y0, y), box.y1 = y + 1;
      }
  }
  if (window_empty(box)) return std::nullopt;
  return box;
}

// A null flag means the call cannot be stopped. The flag is read between runs; a network run that
// has begun is not interrupted here.
Result<void> check_not_cancelled(const InpaintConfig& config) {
  if (config.cancel != nullptr && config.cancel->load()) return fail("cancelled");
  return {};
}

// The part of the window whose run has been pasted is cleared from `work`.
Result<void> run_window(const InpaintRunner& runner, image::DecodedImage& out, image::DecodedImage& work,
                        const image::DecodedImage* labels, const InpaintConfig& config, const CropWindow& window) {
  VELUMI_TRY(check_not_cancelled(config));
  std::optional<image::DecodedImage> label_cut;
  if (labels) label_cut = cut_window(*labels, window);
  const image::DecodedImage mask_cut = cut_window(work, window);
  // Earlier windows may have redrawn all the lettering here; the network run is then saved.
  if (!any_set(mask_cut)) return {};
  // Cut from `out`, not from the original page, so that overlapping windows get the already
  // redrawn pixels as context instead of the old lettering.
  const image::DecodedImage image_cut = cut_window(out, window);
  const image::DecodedImage* label_ptr = label_cut ? &*label_cut : nullptr;
  // The limit itself still fits: with 1280, a window 1280 long is only padded, and one of 1281 is
  // scaled down.
  const auto result = config.resize_limit < std::max(window.width(), window.height())
                          ? resize_strategy_run(runner, image_cut, mask_cut, label_ptr, config.resize_limit,
                                                config.pad_multiple)
                          : pad_and_run(runner, image_cut, mask_cut, label_ptr, config.pad_multiple);
  if (!result) return fail(result.error());
  paste_masked_pixels(out, *result, mask_cut, window.x0, window.y0);
  // Cleared only after a successful paste and with the same cut, so `work` loses exactly the
  // pixels that `out` has gained.
  clear_mask_pixels(work, mask_cut, window.x0, window.y0);
  return {};
}

// One window per part of `mask`, each run on the state left by the ones before.
Result<void> run_per_contour(const InpaintRunner& runner, image::DecodedImage& out, image::DecodedImage& work,
                             const image::DecodedImage& mask, const image::DecodedImage* labels,
                             const InpaintConfig& config) {
  // The boxes are fixed before the first run. A part that an earlier, overlapping window has
  // cleared keeps its box, and run_window skips it if nothing else is left inside.
  const std::vector<CropWindow> boxes = mask_component_boxes(mask);
  if (boxes.empty()) return {};
  log::debug(kStrategyLogTarget, "inpaint crop strategy: one forward per mask contour", {{"count", boxes.size()}});
  for (const CropWindow& box : boxes)
    VELUMI_TRY(run_window(runner, out, work, labels, config,
                          crop_around_box(box, config.crop_margin, out.width, out.height)));
  return {};
}

Result<image::DecodedImage> crop_mode(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                      const image::DecodedImage& mask, const image::DecodedImage* labels,
                                      const InpaintConfig& config, std::span<const CropWindow> windows) {
  // Both are copies: the caller's page and mask stay unchanged, also when a window fails halfway.
  image::DecodedImage out = rgb;
  image::DecodedImage work = mask;
  if (windows.empty()) {
    VELUMI_TRY(run_per_contour(runner, out, work, mask, labels, config));
    return out;
  }
  log::debug(kStrategyLogTarget, "inpaint crop strategy: caller-supplied crop windows", {{"count", windows.size()}});
  // Windows run in the caller's order, which matters where they overlap: the first one to reach a
  // mask pixel redraws it.
  for (const CropWindow& window : windows)
    if (auto clamped = crop_to_window(window, rgb.width, rgb.height))
      VELUMI_TRY(run_window(runner, out, work, labels, config, *clamped));
  // Lettering the windows did not reach (a segment part outside every text
  // block, growth past a window's edge) still goes, one window per part.
  if (any_set(work)) {
    const image::DecodedImage remaining = work;
    VELUMI_TRY(run_per_contour(runner, out, work, remaining, labels, config));
  }
  return out;
}

}  // namespace

// `windows` counts only in crop mode. With the default sizes an 800 × 1200 page is cut up, since
// 800 < 1200, while a 600 × 800 page goes through in one run. That single padded run returns the
// network's whole image, so pixels outside the mask come from the network too.
Result<image::DecodedImage> crop_strategy_with_windows(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                       const image::DecodedImage& mask,
                                                       const image::DecodedImage* labels, const InpaintConfig& config,
                                                       std::span<const CropWindow> windows) {
  VELUMI_TRY(check_not_cancelled(config));
  const std::uint32_t longer = std::max(rgb.width, rgb.height);
  switch (config.strategy) {
    case InpaintStrategy::Whole: break;
    case InpaintStrategy::Resize:
      if (config.resize_limit < longer)
        return resize_strategy_run(runner, rgb, mask, labels, config.resize_limit, config.pad_multiple);
      break;
    case InpaintStrategy::Crop:
      if (config.crop_trigger_size < longer) return crop_mode(runner, rgb, mask, labels, config, windows);
      break;
  }
  return pad_and_run(runner, rgb, mask, labels, config.pad_multiple);
}

Result<image::DecodedImage> crop_strategy_per_contour(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                      const image::DecodedImage& mask,
                                                      const image::DecodedImage* labels, const InpaintConfig& config) {
  // The empty span is what makes crop_mode take one window per mask part.
  return crop_strategy_with_windows(runner, rgb, mask, labels, config, {});
}

Result<image::DecodedImage> resize_strategy_run(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                                const image::DecodedImage& mask, const image::DecodedImage* labels,
                                                std::uint32_t limit, std::uint32_t multiple) {
  const std::uint32_t w = rgb.width, h = rgb.height;
  const std::uint32_t longer = std::max(w, h);
  std::uint32_t to_w = w, to_h = h;
  if (longer > limit) {
    const double s = double(limit) / double(longer);
    // Both sides share one factor, which keeps the proportions: 2000 × 3000 with limit 1280
    // becomes 853 × 1280. A very thin side could round to 0, so it is held at 1.
    auto scaled = [s](std::uint32_t side) {
      const double v = std::clamp(std::round(double(side) * s), 0.0, 4294967295.0);
      return std::max<std::uint32_t>(std::uint32_t(v), 1);
    };
    to_w = scaled(w);
    to_h = scaled(h);
  }
  log::debug(kStrategyLogTarget, "inpaint resize strategy",
             {{"from_w", w}, {"from_h", h}, {"to_w", to_w}, {"to_h", to_h}});
  const image::DecodedImage small = image::resize_image(rgb, to_w, to_h, image::ResizeFilter::triangle);
  image::DecodedImage small_mask = image::resize_image(mask, to_w, to_h, image::ResizeFilter::triangle);
  // The triangle filter leaves grey values along the mask's edges; the network gets a two-valued
  // mask again.
  for (std::uint8_t& v : small_mask.pixels) v = v >= 128 ? 255 : 0;
  std::optional<image::DecodedImage> small_labels;
  // Labels are identifiers, not brightness: blending two of them would give the number of some
  // other balloon, so each pixel takes one existing label.
  if (labels) small_labels = image::resize_image(*labels, to_w, to_h, image::ResizeFilter::nearest);
  const image::DecodedImage result =
      VELUMI_TRY_VALUE(pad_and_run(runner, small, small_mask, small_labels ? &*small_labels : nullptr, multiple));
  // Only pixels under the mask take the network's values: just their box is
  // scaled back up.
  image::DecodedImage out = rgb;
  const std::optional<CropWindow> box = box_at_least(mask, 127);
  if (!box) return out;
  // Scaled as if to the full w × h, but only the box is computed. Pixel (0, 0) of `back` is
  // therefore (x0, y0) of the page, which the copy below subtracts.
  const image::DecodedImage back = image::resize_image_window(result, w, h, image::ResizeFilter::catmull_rom, box->x0,
                                                              box->y0, box->width(), box->height());
  for (std::uint32_t y = box->y0; y < box->y1; ++y)
    for (std::uint32_t x = box->x0; x < box->x1; ++x)
      if (mask.pixels[std::size_t(y) * w + x] >= 127)
        std::copy_n(back.pixels.data() + (std::size_t(y - box->y0) * back.width + (x - box->x0)) * 3, 3,
                    out.pixels.data() + (std::size_t(y) * w + x) * 3);
  return out;
}

Result<image::DecodedImage> pad_and_run(const InpaintRunner& runner, const image::DecodedImage& rgb,
                                        const image::DecodedImage& mask, const image::DecodedImage* labels,
                                        std::uint32_t multiple) {
  const std::uint32_t w = rgb.width, h = rgb.height;
  const std::uint32_t padded_w = round_up(w, multiple), padded_h = round_up(h, multiple);
  Result<image::DecodedImage> result;
  if (padded_w == w && padded_h == h) {
    result = runner(rgb, mask, labels);
  } else {
    std::optional<image::DecodedImage> padded_labels;
    if (labels) padded_labels = pad_labels_zero(*labels, padded_w, padded_h);
    // Image and mask are mirrored by the same rule, so lettering repeated in the margin is masked
    // there as well. Labels are zero in the margin instead, which marks it as outside every
    // balloon.
    result = runner(pad_rgb_reflect(rgb, padded_w, padded_h), pad_mask_reflect(mask, padded_w, padded_h),
                    padded_labels ? &*padded_labels : nullptr);
  }
  if (!result) return result;
  // The windows paste from the result by position: a smaller one would be read past its end.
  if (result->width < w || result->height < h)
    return fail("inpainting runner returned {}x{} for a {}x{} input", result->width, result->height, w, h);
  if (result->width == w && result->height == h) return result;
  // Padding was added on the right and bottom only, so the input's area starts at (0, 0).
  return image::crop_image(*result, 0, 0, w, h);
}

CropWindow crop_around_box(const CropWindow& box, std::uint32_t margin, std::uint32_t width, std::uint32_t height) {
  auto span = [](std::int64_t lo, std::int64_t hi, std::int64_t m, std::int64_t size) {
    // Signed 64-bit values let `low` go below 0 and keep a large margin from wrapping. A box from
    // 10 to 50 with margin 128 has centre 30 and half 148, which gives -118 to 178.
    const std::int64_t centre = (lo + hi) / 2, half = (hi - lo + 2 * m) / 2;
    const std::int64_t low = centre - half, high = centre + half;
    std::int64_t a = std::max<std::int64_t>(low, 0), b = std::min(high, size);
    // What is cut off on one side is added on the other, so the network keeps its amount of
    // context: in a 1000-wide image, -118 to 178 becomes 0 to 296. If the image is narrower than
    // the window, the result is its full width.
    if (low < 0) b = std::min(b - low, size);
    if (high > size) a = std::max<std::int64_t>(a - (high - size), 0);
    a = std::min(a, size);
    b = std::min(std::max(b, a + 1), size);
    return std::pair{std::uint32_t(a), std::uint32_t(b)};
  };
  const auto [l, r] = span(box.x0, box.x1, margin, width);
  const auto [t, b] = span(box.y0, box.y1, margin, height);
  return CropWindow{l, t, r, b};
}

std::optional<CropWindow> crop_to_window(const CropWindow& window, std::uint32_t width, std::uint32_t height) {
  // Only the far edges need clamping, as the near ones are unsigned. A window from 900 to 1000 on
  // an 800-wide image becomes 900 to 800, which leaves nothing.
  const CropWindow clamped{window.x0, window.y0, std::min(window.x1, width), std::min(window.y1, height)};
  if (window_empty(clamped)) return std::nullopt;
  return clamped;
}

// Nothing is bounds-checked here: the window must lie inside `out`, and `result` must be at least
// as large as `mask_cut`. It may be larger, since its rows are stepped by its own width. Both
// images hold three bytes per pixel.
void paste_masked_pixels(image::DecodedImage& out, const image::DecodedImage& result,
                         const image::DecodedImage& mask_cut, std::uint32_t x, std::uint32_t y) {
  for (std::uint32_t cy = 0; cy < mask_cut.height; ++cy)
    for (std::uint32_t cx = 0; cx < mask_cut.width; ++cx) {
      if (mask_cut.pixels[std::size_t(cy) * mask_cut.width + cx] == 0) continue;
      std::copy_n(result.pixels.data() + (std::size_t(cy) * result.width + cx) * 3, 3,
                  out.pixels.data() + (std::size_t(y + cy) * out.width + x + cx) * 3);
    }
}

// `mask_cut` has to be a copy taken before the clearing, at the same x and y as for the paste.
void clear_mask_pixels(image::DecodedImage& work, const image::DecodedImage& mask_cut, std::uint32_t x,
                       std::uint32_t y) {
  for (std::uint32_t cy = 0; cy < mask_cut.height; ++cy)
    for (std::uint32_t cx = 0; cx < mask_cut.width; ++cx)
      if (mask_cut.pixels[std::size_t(cy) * mask_cut.width + cx] != 0)
        work.pixels[std::size_t(y + cy) * work.width + x + cx] = 0;
}

image::DecodedImage pad_rgb_reflect(const image::DecodedImage& rgb, std::uint32_t width, std::uint32_t height) {
  return pad_reflect(rgb, width, height);
}

image::DecodedImage pad_mask_reflect(const image::DecodedImage& mask, std::uint32_t width, std::uint32_t height) {
  return pad_reflect(mask, width, height);
}

image::DecodedImage pad_labels_zero(const image::DecodedImage& labels, std::uint32_t width, std::uint32_t height) {
  image::DecodedImage out = filled_image(width, height, labels.format, 0);
  // Only the source rows are copied; the margin keeps the zeros it was filled with. The target
  // must be at least as large as the labels in both directions.
  for (std::uint32_t y = 0; y < labels.height; ++y)
    std::copy_n(labels.pixels.data() + std::size_t(y) * labels.row_bytes(), labels.row_bytes(),
                out.pixels.data() + std::size_t(y) * out.row_bytes());
  return out;
}

}  // namespace velumi::ml::inpainting
