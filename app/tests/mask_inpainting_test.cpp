// The repair brush's region cut of the inpainting engines' masks.

#include <gtest/gtest.h>

#include <limits>

#include "app/pipeline/engines/mask_inpainting.h"

namespace velumi::app::pipeline::engines {
namespace {

TEST(RestrictMaskToRegion, KeepsOnlyTheRegionsPixels) {
  image::DecodedImage mask{6, 4, image::kGrey8, std::vector<std::uint8_t>(24)};
  for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i] = static_cast<std::uint8_t>(10 + i);
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    PipelineRegion region;
    std::uint32_t x0, y0, x1, y1;  // the kept rectangle
  };
  const Row rows[] = {
      {{1, 1, 3, 2}, 1, 1, 4, 3},
      {{4, 2, 100, 100}, 4, 2, 6, 4},
      // Far edges saturate instead of wrapping round to a small number.
      {{2, 1, kMax, kMax}, 2, 1, 6, 4},
      {{kMax, 0, 5, 4}, 0, 0, 0, 0},
      {{1, 1, 0, 3}, 0, 0, 0, 0},
      {{7, 0, 2, 2}, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.region.x << "," << row.region.y << " " << row.region.width << "x"
                                    << row.region.height);
    const image::DecodedImage cut = restrict_mask_to_region(mask, row.region);
    ASSERT_EQ(cut.format, image::kGrey8);
    ASSERT_EQ(cut.pixels.size(), 24u);
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 6; ++x) {
        const bool kept = x >= row.x0 && x < row.x1 && y >= row.y0 && y < row.y1;
        EXPECT_EQ(cut.pixels[y * 6 + x], kept ? mask.pixels[y * 6 + x] : 0) << x << "," << y;
      }
  }
  // Colour masks are read as grey.
  image::DecodedImage rgb{2, 1, image::kRgb8, {255, 255, 255, 0, 0, 0}};
  EXPECT_EQ(restrict_mask_to_region(rgb, {0, 0, 2, 1}).pixels, (std::vector<std::uint8_t>{255, 0}));
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
