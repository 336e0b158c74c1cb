/*
 * Filters a matrix of anchors down to page boxes with scores, then reshapes those into text
 * blocks. decode_detections drops weak or empty anchors first, so suppression sees real boxes
 * only, and sorts after suppression. to_text_blocks takes that list, applies its own size limit
 * and keeps the order it is given.
 */
#include "ml/anime_text/postprocess.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include <ATen/ATen.h>

#include "ml/common/list_ops.h"
#include "ml/detection/candidate_box.h"

namespace velumi::ml::anime_text {

Result<std::vector<LabeledDetection>> decode_detections(const at::Tensor& predictions,
                                                        const LetterboxGeometry& geometry, float confidence,
                                                        float iou) {
  const std::int64_t channels = predictions.size(0), anchors = predictions.size(1);
  if (channels != kPredictionChannels)
    return fail("unexpected anime text YOLO prediction channels {}, expected {}", channels, kPredictionChannels);
  // The row pointers below assume densely packed rows; a strided view is copied here, and the
  // table must stay alive as long as they are read.
  const at::Tensor table = predictions.contiguous();
  const float* v = table.data_ptr<float>();
  auto row = [&](std::int64_t r) { return v + r * anchors; };
  const float *cx = row(0), *cy = row(1), *w = row(2), *h = row(3), *scores = row(4);

  auto per_class = empty_class_buckets<CandidateBox>(0, 1);
  for (std::int64_t a = 0; a < anchors; ++a) {
    const float score = scores[a];
    if (!std::isfinite(score) || confidence > score) continue;
    const PageBox box = page_box(cx[a], cy[a], w[a], h[a], geometry);
    // Written as a negated test so that NaN coordinates, which fail both comparisons, are dropped
    // as well.
    if (!(box.x2 > box.x1 && box.y2 > box.y1)) continue;
    per_class[0].push_back({.class_index = 0, .xmin = box.x1, .ymin = box.y1, .xmax = box.x2, .ymax = box.y2,
                            .confidence = score});
  }
  per_class_nms(per_class, iou);

  std::vector<LabeledDetection> detections;
  for (const CandidateBox& kept : collect_detection_rows(std::move(per_class)))
    detections.push_back({.label = std::string(kTextBlockLabel), .class_id = kept.class_index,
                          .bbox = {kept.xmin, kept.ymin, kept.xmax, kept.ymax}, .score = kept.confidence});
  // A plain > is no valid ordering once NaN appears, while strong_order ranks all floats; equal
  // scores keep the order suppression gave them.
  std::stable_sort(detections.begin(), detections.end(), [](const LabeledDetection& a, const LabeledDetection& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  return detections;
}

std::vector<TextBlock> to_text_blocks(const std::vector<LabeledDetection>& detections) {
  std::vector<TextBlock> blocks;
  for (const LabeledDetection& d : detections) {
    // A box from x = 10 to x = 11 has width 1 and is skipped below; an inverted one is first
    // raised to 0.
    const float width = std::max(d.bbox[2] - d.bbox[0], 0.0f), height = std::max(d.bbox[3] - d.bbox[1], 0.0f);
    if (!(width > 1.0f && height > 1.0f)) continue;
    TextBlock& block = blocks.emplace_back();
    block.x = d.bbox[0];
    block.y = d.bbox[1];
    block.width = width;
    block.height = height;
    block.confidence = d.score;
    block.detector = std::string(kAnimeTextDetectorName);
  }
  return blocks;
}

}  // namespace velumi::ml::anime_text
