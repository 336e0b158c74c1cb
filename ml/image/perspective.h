#pragma once
// Projective maps between quadrilaterals and the bilinear warp that rectifies
// a text line: for each output pixel, the inverse map gives the source point,
// sampled bilinearly with pixels outside the source counting as black.

#include <array>
#include <optional>

#include "ml/image/image.h"

namespace velumi::ml {

struct Point2d {
  double x = 0;
  double y = 0;
};

// Row-major 3 × 3 matrix with m[8] = 1.
struct Homography {
  std::array<double, 9> m{};

  // The image of `p`; none where the map sends it to infinity.
  std::optional<Point2d> apply(Point2d p) const;
};

// The map that sends from[i] to to[i] for the four pairs, or none when the
// points are degenerate (three in a line, coinciding points).
std::optional<Homography> solve_homography(const std::array<Point2d, 4>& from, const std::array<Point2d, 4>& to);

// A width × height image in `source`'s format (8-bit, any channel count):
// output pixel (x, y) takes the bilinear sample of `source` at
// `output_to_source`(x, y); each channel is truncated and clamped to 0 … 255.
Image warp_bilinear(const Image& source, const Homography& output_to_source, std::uint32_t width,
                    std::uint32_t height);

// Turned 90 degrees counter-clockwise: (x, y) goes to (y, width − 1 − x).
Image rotate_counter_clockwise(const Image& image);

}  // namespace velumi::ml
