// Where a generative inpainting call crops, and at what working size.

#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ml/flux2_klein/crop_geometry.h"

namespace velumi::ml::flux2_klein {
namespace {

// Bounds are left, top, right, bottom, all inclusive: columns 2 to 9 and rows 1 to 4 here. An
// empty mask gives no bounds, and a value of 1 counts like 255.
TEST(Flux2CropGeometry, MaskBoundsCoverEveryNonZeroPixel) {
  std::vector<std::uint8_t> mask(10 * 6, 0);
  EXPECT_EQ(mask_bounds(mask, 10, 6), std::nullopt);
  mask[1 * 10 + 7] = 1;
  mask[4 * 10 + 2] = 255;
  mask[3 * 10 + 9] = 3;
  EXPECT_EQ(mask_bounds(mask, 10, 6), (MaskBounds{2, 1, 9, 4}));
}

// The right and bottom edges of a box are exclusive. In the first case, 300 − 64 = 236 goes down
// to 224 and 420 + 1 + 64 = 485 up to 496, both multiples of 16. An edge stopped by the image
// stays unaligned, as 1000 does, and a box covering the whole image gives none.
TEST(Flux2CropGeometry, CropBoxWidensAlignsAndStopsAtTheImage) {
  struct Case {
    std::string label;
    MaskBounds bounds;
    std::uint32_t width, height;
    std::uint8_t grow;
    std::optional<CropBox> box;
  };
  const std::vector<Case> cases{
      {"margin 64", {300, 500, 420, 560}, 1200, 1800, 16, CropBox{224, 432, 496, 640}},
      {"grow 100 widens", {300, 500, 420, 560}, 1200, 1800, 100, CropBox{192, 400, 528, 672}},
      {"right border", {900, 500, 990, 560}, 1000, 1800, 16, CropBox{832, 432, 1000, 640}},
      {"at the origin", {0, 0, 10, 10}, 1200, 1800, 16, CropBox{0, 0, 80, 80}},
      {"covers the image", {10, 10, 50, 50}, 100, 100, 16, std::nullopt},
      {"small image", {2, 2, 7, 7}, 10, 10, 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(inpaint_crop_box(c.bounds, c.width, c.height, c.grow), c.box);
  }
}

// For 3000 × 2000 the scale is √(1048576 / 6000000) ≈ 0.418, giving about 1254 × 836, then 1248 ×
// 832 rounded down. Raising a side to 16 can exceed the budget: 100000 × 16 is 1.6 million pixels.
TEST(Flux2CropGeometry, WorkingSizeKeepsToTheBudgetInBlocksOf16) {
  struct Case {
    std::uint32_t width, height, budget;
    WorkingSize size;
  };
  const std::vector<Case> cases{
      {272, 208, 1048576, {272, 208}},  // 17 × 13 = 221 tokens
      {10, 10, 1048576, {16, 16}},      // one token
      {3000, 2000, 1048576, {1248, 832}},
      {3000, 2000, 0, {2992, 2000}},  // no budget: still rounded down
      {100000, 10, 1048576, {100000 / 16 * 16, 16}},  // a side raised to the minimum
      {1030, 1030, 1048576, {1024, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}×{} within {}", c.width, c.height, c.budget));
    EXPECT_EQ(working_image_size(c.width, c.height, c.budget), c.size);
  }
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
