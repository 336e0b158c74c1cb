#pragma once
// Greedy non-maximum suppression on flat box extents: the engine behind
// `per_class_nms`.
//
// Kept boxes are bucketed by a coarse grid, so that a candidate is compared
// only with the kept boxes near it instead of with all of them. The result is
// exactly that of comparing with all: with a threshold of at least 0 only a
// kept box whose pixel-inclusive extents intersect the candidate's can have
// an IoU above it, and every such box shares a grid cell with the candidate.
// Boxes with a coordinate that is not finite, and thresholds below 0 or NaN,
// fall back to comparing with every kept box. From a threshold of 0.1 on,
// where an IoU above it needs close centres, kept boxes are bucketed by
// their centres instead and a candidate looks only within that distance.

#include <cstdint>
#include <span>
#include <vector>

#include "base/cpu/vector_isa.h"

namespace velumi::ml {

struct BoxExtent {
  float xmin = 0;
  float ymin = 0;
  float xmax = 0;
  float ymax = 0;
};

// Intersection over union with pixel-inclusive extents (a box from 0 to 9 is
// 10 pixels wide). In the minima and maxima a NaN operand yields the other.
float pixel_iou(const BoxExtent& a, const BoxExtent& b);

// Walks `boxes` in order; a box is dropped when its IoU with a box already
// kept is greater than `iou_threshold` (equal or NaN keeps it). One flag per
// box, 1 when kept.
std::vector<std::uint8_t> greedy_suppression(std::span<const BoxExtent> boxes, float iou_threshold);

// The same on the vector instructions of `isa` at most, for tests that
// compare them: the result never depends on them.
std::vector<std::uint8_t> greedy_suppression_on(cpu::VectorIsa isa, std::span<const BoxExtent> boxes,
                                                float iou_threshold);

}  // namespace velumi::ml
