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

// Intersection over union with pixel-inclusive extents (a box from 0 to 9 is
// 10 pixels wide). In the minima and maxima a NaN operand yields the other.
template <class Box>
float pixel_iou(const Box& a, const Box& b) {
  const float area_a = (a.xmax - a.xmin + 1) * (a.ymax - a.ymin + 1);
  const float area_b = (b.xmax - b.xmin + 1) * (b.ymax - b.ymin + 1);
  const float iw = std::fmax(0.0f, std::fmin(a.xmax, b.xmax) - std::fmax(a.xmin, b.xmin) + 1);
  const float ih = std::fmax(0.0f, std::fmin(a.ymax, b.ymax) - std::fmax(a.ymin, b.ymin) + 1);
  const float intersection = iw * ih;
  return intersection / (area_a + area_b - intersection);
}

// Each list on its own: sorted by confidence, highest first (stable; a NaN
// confidence sorts last, so the order stays well defined), then a box is
// dropped when its IoU with a box already kept is greater than `iou_threshold`
// (an IoU equal to it, or NaN, keeps the box).
template <class Box>
void per_class_nms(std::vector<std::vector<Box>>& per_class, float iou_threshold) {
  auto rank = [](float confidence) {
    return std::isnan(confidence) ? -std::numeric_limits<float>::infinity() : confidence;
  };
  for (auto& boxes : per_class) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [&](const Box& a, const Box& b) { return rank(a.confidence) > rank(b.confidence); });
    std::vector<Box> kept;
    kept.reserve(boxes.size());
    for (auto& box : boxes) {
      const bool suppressed =
          std::any_of(kept.begin(), kept.end(), [&](const Box& k) { return pixel_iou(k, box) > iou_threshold; });
      if (!suppressed) kept.push_back(std::move(box));
    }
    boxes = std::move(kept);
  }
}

}  // namespace velumi::ml
