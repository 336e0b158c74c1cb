/*
 * Computes where a layer's pixels lie on the canvas and how many bytes a buffer takes, widening or
 * checking the arithmetic first.
 */
#include "psd/layer_bounds.h"

#include <algorithm>

namespace velumi::psd {

LayerRect clip_to_canvas(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                         std::uint32_t canvas_width, std::uint32_t canvas_height) {
  // Corners are i32 and sides u32: every sum below fits i64.
  const std::int64_t cw = std::max<std::uint32_t>(canvas_width, 1), ch = std::max<std::uint32_t>(canvas_height, 1);
  // Each edge is clamped by itself, so a box off the canvas ends up with equal edges: left 30 and
  // width 4 on a canvas 8 wide give x0 = x1 = 8.
  const std::int64_t x0 = std::clamp<std::int64_t>(left, 0, cw);
  const std::int64_t y0 = std::clamp<std::int64_t>(top, 0, ch);
  const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{left} + width, 0, cw);
  const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{top} + height, 0, ch);
  // An edge clamped to `cw` is one past the last column; the `min` brings 8 back to column 7.
  if (x1 <= x0 || y1 <= y0)
    return {static_cast<std::int32_t>(std::min(x0, cw - 1)), static_cast<std::int32_t>(std::min(y0, ch - 1)), 1, 1};
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
          static_cast<std::uint32_t>(y1 - y0)};
}

std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 std::uint64_t bytes_per_pixel) {
  // Both products are checked. A zero side gives 0, not none.
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, bytes_per_pixel, &bytes))
    return std::nullopt;
  return bytes;
}

}  // namespace velumi::psd
