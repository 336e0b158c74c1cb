/*
 * Checks that a drawing too large for its limits first gets a smaller factor and is scaled down
 * only if that is not enough. The limits apply to the fitted width and height multiplied by the
 * factor, both per side and as a pixel count. Rows that fit must keep their size exactly, while
 * scaled rows must keep their shape and come close to a limit.
 */
#include "renderer/render/surface_bound.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velumi::renderer {
namespace {

TEST(SurfaceBound, ASpriteBeyondItsBoundIsDrawnAtTheLargestSizeThatFits) {
  struct Row {
    const char* what;
    double width, height;
    std::uint32_t factor;
    std::uint64_t max_side, max_pixels;
    // For 200 x 100 with a side limit of 500, factor 4 needs 800 and factor 3 needs 600, so 2 is
    // used with 400.
    std::uint32_t factor_used;
    bool scaled;
  } rows[] = {
      {"fits as asked", 100, 50, 4, 1000, 1 << 20, 4, false},
      {"fits at the smallest factor", 200, 100, 4, 500, 1 << 20, 2, false},
      // The eight blocks at 3000 px on an 800 x 1200 page: sprites of 9133 x 5816.
      {"wider than four page sides", 9133, 5816, 2, 4800, kMaxRenderSurfacePixels, 2, true},
      {"more pixels than allowed", 20000, 20000, 2, 100000, kMaxRenderSurfacePixels, 2, true},
      {"a thin strip past Cairo's side", 100000, 10, 2, kMaxRenderSurfaceSide, kMaxRenderSurfacePixels, 2, true},
      {"a bound of one pixel per side", 1000, 10, 3, 2, kMaxRenderSurfacePixels, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto pixel_width = static_cast<std::uint32_t>(std::ceil(row.width));
    const auto pixel_height = static_cast<std::uint32_t>(std::ceil(row.height));
    const SurfaceFit fit =
        fit_render_surface(row.width, row.height, pixel_width, pixel_height, row.factor, row.max_side, row.max_pixels);
    EXPECT_EQ(fit.factor, row.factor_used);
    const std::uint64_t w = std::uint64_t{fit.width} * fit.factor, h = std::uint64_t{fit.height} * fit.factor;
    EXPECT_LE(w, row.max_side);
    EXPECT_LE(h, row.max_side);
    EXPECT_LE(w * h, row.max_pixels);
    if (!row.scaled) {
      EXPECT_EQ(fit, (SurfaceFit{pixel_width, pixel_height, row.factor_used, 1}));
      continue;
    }
    EXPECT_LT(fit.scale, 1);
    // The whole drawing scaled, its shape kept, and no more than 2 % below the bound.
    EXPECT_NEAR(fit.width, std::max(1.0, row.width * fit.scale), 1.0);
    // A side that would scale below one pixel is held at 1, as a very thin strip needs.
    EXPECT_NEAR(fit.height, std::max(1.0, row.height * fit.scale), 1.0);
    const double side_use = double(std::max(w, h)) / double(row.max_side);
    // Area shrinks with the square of the scale: 2 % short on each side leaves 0.98 * 0.98 =
    // 0.9604, hence 0.96 here beside 0.98 for a side.
    const double area_use = double(w * h) / double(row.max_pixels);
    EXPECT_TRUE(side_use > 0.98 || area_use > 0.96 || std::max(fit.width, fit.height) == 1)
        << fit.width << " x " << fit.height;
  }
}

}  // namespace
}  // namespace velumi::renderer
