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
#include <utility>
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
  std::vector<std::pair<float, std::uint32_t>> order;
  std::vector<BoxExtent> extents;
  for (auto& boxes : per_class) {
    // Ranks and places sorted rather than the candidates themselves: the
    // place breaks ties, which keeps equal confidences in their order.
    order.clear();
    order.reserve(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i)
      order.emplace_back(rank(boxes[i].confidence), static_cast<std::uint32_t>(i));
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    extents.clear();
    extents.reserve(boxes.size());
    for (const auto& [_, i] : order) extents.push_back({boxes[i].xmin, boxes[i].ymin, boxes[i].xmax, boxes[i].ymax});
    const std::vector<std::uint8_t> kept = greedy_suppression(extents, iou_threshold);
    std::vector<Box> survivors;
    for (std::size_t j = 0; j < order.size(); ++j)
      if (kept[j]) survivors.push_back(std::move(boxes[order[j].second]));
    boxes = std::move(survivors);
  }
}

}  // namespace velumi::ml
