/*
 * Pins the size arithmetic for layers at the ends of its integer ranges: clipping a box to the
 * canvas, and multiplying image sides by bytes per pixel. Each test feeds a table of rows to one
 * function and prints the failing row's label or factors.
 */
#include "psd/layer_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velumi::psd {
namespace {

// Right and bottom edges are exclusive, so left -3 with width 3 ends at 0 and misses the canvas. A
// miss on one axis shrinks both sides to 1: that row's height of 3 becomes 1 too. Edge sums need
// more than 32 bits, as kMax + kHuge is 6442450942.
TEST(LayerBounds, BoxesAreClippedToTheCanvasAndAMissGivesTheNearestPixel) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint32_t kHuge = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    const char* what;
    std::int32_t left, top;
    std::uint32_t width, height;
    LayerRect expected;  // on a 64 × 48 canvas
  } rows[] = {
      {"inside", 3, 4, 10, 5, {3, 4, 10, 5}},
      {"the whole canvas", 0, 0, 64, 48, {0, 0, 64, 48}},
      {"2^31 on each side", 0, 0, 2147483648u, 2147483648u, {0, 0, 64, 48}},
      {"the largest sides from the largest corner", kMax, kMax, kHuge, kHuge, {63, 47, 1, 1}},
      {"the largest sides from the smallest corner", kMin, kMin, kHuge, kHuge, {0, 0, 64, 48}},
      {"reaching in from the top left", -20, -5, 30, 10, {0, 0, 10, 5}},
      {"reaching out at the bottom right", 60, 40, 15000, 15000, {60, 40, 4, 8}},
      {"ending exactly at the left edge", -3, 1, 3, 3, {0, 1, 1, 1}},
      {"wholly right of the canvas", 64, 10, 5, 5, {63, 10, 1, 1}},
      {"wholly below and left", -100, 900, 5, 5, {0, 47, 1, 1}},
      {"no area", 5, 6, 0, 0, {5, 6, 1, 1}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(clip_to_canvas(row.left, row.top, row.width, row.height, 64, 48), row.expected) << row.what;
}

// A zero side gives a real size of 0, distinct from nullopt. 4294967295 squared still fits in 64
// bits; doubling it does not.
TEST(LayerBounds, ImageBytesOverflowIsNoneInsteadOfWrappingAround) {
  struct Row {
    std::uint64_t width, height, bytes_per_pixel;
    std::optional<std::uint64_t> expected;
  } rows[] = {
      {64, 64, 4, 16384},
      {30000, 30000, 4, 3'600'000'000},
      {2147483648u, 2147483648u, 4, std::nullopt},  // 2^64: once wrapped to 0
      {4294967295u, 4294967295u, 1, 18446744065119617025u},
      {4294967295u, 4294967295u, 2, std::nullopt},
      {0, 4294967295u, 4, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(checked_image_bytes(row.width, row.height, row.bytes_per_pixel), row.expected)
        << row.width << " x " << row.height << " x " << row.bytes_per_pixel;
}

}  // namespace
}  // namespace velumi::psd
