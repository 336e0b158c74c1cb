#pragma once
// From the network's two outputs to balloons: the predictions decoded into
// detections (score threshold, per-class suppression, score order), the
// mask coefficients of the kept detections times the prototypes, and each
// detection's mask cut to its rounded box on the page.
//
// Masks stay at prototype resolution: the product is cut to the letterbox
// area and passed through the sigmoid there, and each balloon's box is filled
// by the nearest-neighbour index rule (page row r reads cut-out row
// min(rows − 1, ⌊r · rows / H⌋), columns likewise). Enlarging to the page
// only copies values, so the bytes equal those of page-size planes, without
// holding one page-size plane per balloon.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/letterbox.h"
#include "ml/speech_bubble_segmentation/config.h"
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"

namespace velumi::ml::speech_bubble_segmentation {

// Rows top ≤ r < bottom and columns left ≤ c < right of mh × mw prototype
// planes that hold the W × H page, computed in 32-bit floats: gain =
// min(mh / max(H, 1), mw / max(W, 1)), pad = (m − side · gain) / 2, top =
// round(pad_y − 0.1), bottom = mh − round(pad_y + 0.1) (at least top + 1),
// each clamped to the plane.
struct PrototypeCutout {
  std::int64_t top = 0;
  std::int64_t left = 0;
  std::int64_t bottom = 0;
  std::int64_t right = 0;

  std::int64_t rows() const { return bottom - top; }
  std::int64_t cols() const { return right - left; }
  bool operator==(const PrototypeCutout&) const = default;
};
PrototypeCutout prototype_cutout(std::int64_t mh, std::int64_t mw, std::uint32_t width, std::uint32_t height);

// `predictions` (C, A) in 32-bit floats on the CPU, C = 4 + classes + masks,
// else "unexpected prediction shape ({C}, {A}), expected channel count {n}".
// Per anchor the best finite class score (ties to the higher class; NaN and
// infinite scores never count) is kept when it is ≥ `confidence` and its box,
// mapped to the page, has x2 > x1 and y2 > y1; then per class the greedy
// suppression (IoU > `nms` drops the lower box), the classes in index order,
// and a stable sort by score, highest first.
Result<std::vector<BubbleDetection>> decode_detections(const at::Tensor& predictions, const LetterboxGeometry& geometry,
                                                       const SpeechBubbleSegmentationConfig& config, float confidence,
                                                       float nms);

// The mask probabilities of every detection at prototype resolution.
struct BubbleMaskPlanes {
  at::Tensor probabilities;  // (n, rows, cols) 32-bit floats on the CPU, the cut-out after the sigmoid
  std::uint32_t page_width = 0;
  std::uint32_t page_height = 0;
};

// `prototypes` (P, mh, mw) in 32-bit floats on the CPU; P must equal
// `num_masks` ("unexpected proto channel count {P}, expected {num_masks}")
// unless there are no detections (then the planes are empty).
Result<BubbleMaskPlanes> decode_bubble_masks(const at::Tensor& prototypes, std::uint32_t width, std::uint32_t height,
                                             const SpeechBubbleSegmentationConfig& config,
                                             const std::vector<BubbleDetection>& detections);

// One instance per detection, in order, whose rounded box (floor of x1 and
// y1, ceiling of x2 and y2, clamped to the page) is not empty and holds at
// least one pixel with probability ≥ `mask_threshold`.
Result<std::vector<BubbleInstance>> bubble_instances(const BubbleMaskPlanes& planes,
                                                     std::vector<BubbleDetection> detections, float mask_threshold);

}  // namespace velumi::ml::speech_bubble_segmentation
