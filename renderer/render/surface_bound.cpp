#include "renderer/render/surface_bound.h"

#include <algorithm>
#include <cmath>

namespace velumi::renderer {
namespace {

constexpr std::uint32_t kSmallestFactor = 2;

bool fits(std::uint64_t width, std::uint64_t height, std::uint64_t factor, std::uint64_t max_side,
          std::uint64_t max_pixels) {
  // Sides are below 2^32 and factors at most 4: no product overflows.
  const std::uint64_t w = width * factor, h = height * factor;
  return w <= max_side && h <= max_side && (w == 0 || h <= max_pixels / w);
}

}  // namespace

SurfaceFit fit_render_surface(double width, double height, std::uint32_t pixel_width, std::uint32_t pixel_height,
                              std::uint32_t factor, std::uint64_t max_side, std::uint64_t max_pixels) {
  if (fits(pixel_width, pixel_height, factor, max_side, max_pixels)) return {pixel_width, pixel_height, factor, 1};
  factor = std::min(factor, kSmallestFactor);
  if (fits(pixel_width, pixel_height, factor, max_side, max_pixels)) return {pixel_width, pixel_height, factor, 1};

  // The largest scale within both the side and the area bound, then down in
  // small steps until the rounded-up sprite fits too.
  width = std::max(width, 1.0);
  height = std::max(height, 1.0);
  const double f = factor;
  double scale = std::min({double(max_side) / (f * width), double(max_side) / (f * height),
                           std::sqrt(double(max_pixels) / (f * f * width * height)), 1.0});
  auto side = [](double extent, double s) {
    // Rounded up, but not for the last bits of noise in the product.
    return static_cast<std::uint32_t>(std::clamp(std::ceil(extent * s * (1 - 1e-12)), 1.0, 4294967295.0));
  };
  for (int step = 0; step < 64 && !fits(side(width, scale), side(height, scale), factor, max_side, max_pixels); ++step)
    scale *= 0.99;
  return {side(width, scale), side(height, scale), factor, scale};
}

}  // namespace velumi::renderer
