#pragma once
// The borders of the foreground of an 8-bit mask, found by Suzuki–Abe border
// following: every 8-connected part of the foreground has one outer border,
// every 4-connected hole in it one hole border. Borders come in the order in
// which the raster scan (top to bottom, then left to right) meets their first
// pixel, each with the index of the border that encloses it, and each border's
// points in the order they are followed (counter-clockwise on the screen for
// outer borders, starting at that first pixel).
//
//   for (const MaskContour& c : find_mask_contours(mask, 0))
//     if (c.kind == BorderKind::outer) ...
//
// OpenCV's findContours traces the same borders point for point but hands
// them back in another order; callers that take "the first among equals"
// need the scan order, hence our own. Pixels outside the image count as
// background, so parts that touch the edge have borders along it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ml/image/image.h"

namespace velumi::ml {

struct ContourPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ContourPoint&) const = default;
};

enum class BorderKind : std::uint8_t { outer, hole };

struct MaskContour {
  // Never empty: a lone pixel is a border of one point.
  std::vector<ContourPoint> points;
  BorderKind kind = BorderKind::outer;
  // The index in the same list of the border around this one: for an outer
  // border the hole it lies in, for a hole the outer border of its part.
  std::optional<std::size_t> parent;

  bool operator==(const MaskContour&) const = default;
};

// A pixel is foreground when its value is greater than `threshold`.
// `pixels` holds width × height bytes, rows top to bottom.
std::vector<MaskContour> find_mask_contours(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t threshold);
// A gray8 image; any other format is read through its first channel.
std::vector<MaskContour> find_mask_contours(const Image& mask, std::uint8_t threshold);

// The outer borders that find_mask_contours finds, in the same order and
// point for point, in the image whose pixel (x, y) is the mask's pixel
// (columns[x], rows[y]), without building that image: its cost follows the
// mask's size and the borders' lengths. Only for block enlargements, where
// each index list starts at 0, ends at the mask's last column (row) and
// steps by 0 or 1 (as resize_nearest does when it does not shrink);
// nullopt for any other lists.
std::optional<std::vector<std::vector<ContourPoint>>> find_enlarged_outer_borders(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::uint8_t threshold,
    std::span<const std::uint32_t> columns, std::span<const std::uint32_t> rows);

}  // namespace velumi::ml
