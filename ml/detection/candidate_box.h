#pragma once
// One decoded box prediction of a detector and the greedy per-class
// non-maximum suppression that the YOLO-family detectors share.
//
// Suppression is generic over the candidate type so that detectors whose
// candidates carry more (a label, mask coefficients) pass it through
// unchanged: a candidate needs `xmin`, `ymin`, `xmax`, `ymax` and
// `confidence` as 32-bit floats.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/detection/greedy_suppression.h"

namespace velumi::ml {

struct CandidateBox {
  std::uint64_t class_index = 0;
  float xmin = 0;
  float ymin = 0;
  float xmax = 0;
  float ymax = 0;
  float confidence = 0;

  bool operator==(const CandidateBox&) const = default;
};

// `pixel_iou` of any two candidates (anything with the four extents).
template <class Box>
float pixel_iou(const Box& a, const Box& b) {
  return pixel_iou(BoxExtent{a.xmin, a.ymin, a.xmax, a.ymax}, BoxExtent{b.xmin, b.ymin, b.xmax, b.ymax});
}

// Each list on its own: sorted by confidence, highest first (stable; a NaN
// confidence sorts last, so the order stays well defined), then a box is
// dropped when its IoU (`pixel_iou`) with a box already kept is greater than
// `iou_threshold` (an IoU equal to it, or NaN, keeps the box).
template <class Box>
void per_class_nms(std::vector<std::vector<Box>>& per_class, float iou_threshold) {
  auto rank = [](float confidence) {
    return std::isnan(confidence) ? -std::numeric_limits<float>::infinity() : confidence;
  };
  std::vector<BoxExtent> extents;
  for (auto& boxes : per_class) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [&](const Box& a, const Box& b) { return rank(a.confidence) > rank(b.confidence); });
    extents.clear();
    extents.reserve(boxes.size());
    for (const Box& b : boxes) extents.push_back({b.xmin, b.ymin, b.xmax, b.ymax});
    const std::vector<std::uint8_t> kept = greedy_suppression(extents, iou_threshold);
    std::size_t out = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (kept[i]) {
        if (out != i) boxes[out] = std::move(boxes[i]);
        ++out;
      }
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(out), boxes.end());
  }
}

}  // namespace velumi::ml
