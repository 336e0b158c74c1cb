#pragma once
// From the network's prediction matrix to detections and text blocks, on
// plain floats so that it can be tested on hand-made matrices: score
// threshold, boxes mapped from the letterboxed input back to page pixels,
// suppression, score order, and the blocks larger than one pixel.

#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/letterbox.h"
#include "ml/detection/labeled_detection.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::anime_text {

inline constexpr std::string_view kTextBlockLabel = "text_block";
inline constexpr std::int64_t kPredictionChannels = 5;

// `predictions` (C, A) in 32-bit floats on the CPU, rows centre x, centre y,
// width, height (input pixels) and the text score; C other than 5 fails with
// "unexpected anime text YOLO prediction channels {C}, expected 5". An anchor
// is kept when its score is finite and not below `confidence` and its box,
// mapped to the page and clamped to [0, W] × [0, H], is not empty; then
// suppression (an IoU above `iou` drops the lower box) and a stable sort by
// score, highest first, in the IEEE total order.
//
// A NaN score would pass "dropped when confidence > score" and then lead the
// total order: non-finite scores are dropped here.
Result<std::vector<LabeledDetection>> decode_detections(const at::Tensor& predictions,
                                                        const LetterboxGeometry& geometry, float confidence,
                                                        float iou);

// One block per detection wider and taller than 1 pixel, in order: the box,
// the score and the detector "anime-text-yolo"; nothing else is set.
std::vector<TextBlock> to_text_blocks(const std::vector<LabeledDetection>& detections);

}  // namespace velumi::ml::anime_text
