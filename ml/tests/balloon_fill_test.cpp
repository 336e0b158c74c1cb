// The balloon fast path: plain balloons take their median colour, noisy ones
// are left to the network, balloons are judged one by one, and pixels outside
// balloons are never filled.

#include <gtest/gtest.h>

#include <array>

#include "ml/inpainting/balloon_fill.h"
#include "ml/inpainting/inpaint_images.h"

namespace velumi::ml::inpainting {
namespace {

using image::DecodedImage;

DecodedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
  return filled_image(w, h, image::kGrey8, value);
}

void set_rgb(DecodedImage& rgb, std::size_t i, std::array<std::uint8_t, 3> c) {
  std::copy(c.begin(), c.end(), rgb.pixels.data() + i * 3);
}

TEST(BalloonFill, WhiteBalloonWithBlackLettering) {
  DecodedImage rgb = filled_image(10, 10, image::kRgb8, 255);
  DecodedImage mask = grey(10, 10);
  const DecodedImage labels = grey(10, 10, 2);
  for (std::size_t i : {11, 12, 13, 45, 46}) {
    set_rgb(rgb, i, {0, 0, 0});
    mask.pixels[i] = 255;
  }
  const BalloonFillResult out = balloon_fill_fast_path(rgb, mask, labels);
  EXPECT_EQ(out.filled_pixels, 5u);
  EXPECT_EQ(out.image, filled_image(10, 10, image::kRgb8, 255));
  EXPECT_EQ(out.mask, grey(10, 10));
}

TEST(BalloonFill, MedianAndNoiseThresholds) {
  EXPECT_EQ(median_u8(std::array<std::uint8_t, 4>{101, 100, 7, 200}), 100.5);
  EXPECT_EQ(median_u8(std::array<std::uint8_t, 3>{9, 1, 5}), 5.0);
  EXPECT_FALSE(median_u8({}));

  // Backgrounds of four pixels per channel at median ± d: the deviation of
  // each channel from its median is exactly d.
  struct Row {
    std::array<int, 3> deviation;
    bool filled;
  };
  const Row rows[] = {
      {{9, 9, 9}, true},     // the same noise everywhere (spread 0) stays below 10
      {{10, 10, 10}, false},
      {{9, 9, 7}, true},     // spread 0.94: still the threshold 10
      {{9, 9, 6}, false},    // spread 1.41: the threshold drops to 7
      {{6, 0, 0}, true},
      {{7, 0, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.deviation[0] << " " << row.deviation[1] << " " << row.deviation[2]);
    DecodedImage rgb = filled_image(5, 1, image::kRgb8, 0);
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t c = 0; c < 3; ++c)
        rgb.pixels[i * 3 + c] = std::uint8_t(100 + (i % 2 ? row.deviation[c] : -row.deviation[c]));
    DecodedImage mask = grey(5, 1);
    mask.pixels[4] = 255;
    const BalloonFillResult out = balloon_fill_fast_path(rgb, mask, grey(5, 1, 1));
    EXPECT_EQ(out.filled_pixels, row.filled ? 1u : 0u);
    EXPECT_EQ(out.mask.pixels[4], row.filled ? 0 : 255);
    EXPECT_EQ(out.image.pixels[12], row.filled ? 100 : 0);
  }

  // Two middle values 100 and 101: a median of 100.5 (deviation 0.5) and a
  // fill of 100.
  DecodedImage rgb = filled_image(3, 1, image::kRgb8, 0);
  set_rgb(rgb, 0, {100, 100, 100});
  set_rgb(rgb, 1, {101, 101, 101});
  DecodedImage mask = grey(3, 1);
  mask.pixels[2] = 255;
  const BalloonFillResult out = balloon_fill_fast_path(rgb, mask, grey(3, 1, 5));
  EXPECT_EQ(out.filled_pixels, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.image.pixels.begin() + 6, out.image.pixels.end()),
            (std::vector<std::uint8_t>{100, 100, 100}));
}

TEST(BalloonFill, BalloonsOneByOneAndNothingOutsideThem) {
  // Left balloon 3 plain grey, right balloon 8 a gradient, a strip without
  // balloon at the bottom; lettering in all three.
  DecodedImage rgb = filled_image(20, 6, image::kRgb8, 0);
  DecodedImage labels = grey(20, 6);
  DecodedImage mask = grey(20, 6);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) {
      const std::size_t i = y * 20 + x;
      if (y == 5) continue;
      labels.pixels[i] = x < 10 ? 3 : 8;
      const std::uint8_t v = x < 10 ? 180 : std::uint8_t(x * 12);
      set_rgb(rgb, i, {v, v, v});
    }
  for (std::size_t i : {22, 23, 34, 35, 101, 102}) mask.pixels[i] = 255;
  const BalloonFillResult out = balloon_fill_fast_path(rgb, mask, labels);
  EXPECT_EQ(out.filled_pixels, 2u);
  for (std::size_t i : {22, 23}) {
    EXPECT_EQ(out.mask.pixels[i], 0);
    EXPECT_EQ(out.image.pixels[i * 3], 180);
  }
  for (std::size_t i : {34, 35, 101, 102}) {
    EXPECT_EQ(out.mask.pixels[i], 255);
    EXPECT_EQ(out.image.pixels[i * 3], rgb.pixels[i * 3]);
  }

  // A balloon wholly under the mask has no background: left alone.
  const BalloonFillResult covered = balloon_fill_fast_path(rgb, grey(20, 6, 255), labels);
  EXPECT_EQ(covered.filled_pixels, 0u);

  // Sizes that differ fill nothing.
  const BalloonFillResult mismatch = balloon_fill_fast_path(rgb, mask, grey(20, 5, 3));
  EXPECT_EQ(mismatch.filled_pixels, 0u);
  EXPECT_EQ(mismatch.image, rgb);
  EXPECT_EQ(mismatch.mask, mask);
}

}  // namespace
}  // namespace velumi::ml::inpainting
