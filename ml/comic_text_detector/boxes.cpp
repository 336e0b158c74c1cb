/*
 * Turns raw prediction rows into text blocks in page pixels. Decoding scores each row, drops weak
 * ones and sorts the rest into one bucket per class; suppression then thins the buckets and
 * flattens them into a single list. That list becomes text blocks either in its own order or
 * sorted from top to bottom.
 */
#include "ml/comic_text_detector/boxes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/common/list_ops.h"

namespace velumi::ml::comic_text_detector {
namespace {

// Raise to at least 0, then lower to at most `limit`; NaN becomes 0.
float clamp_coordinate(float value, float limit) { return std::fmin(std::fmax(value, 0.0f), limit); }

}  // namespace

Result<std::vector<std::vector<CandidateBox>>> decode_boxes(std::span<const float> rows, std::size_t columns,
                                                            const PageGeometry& geometry) {
  // Four box values, one score and at least one class score. The check also keeps the unsigned
  // subtraction below from wrapping and makes class 0 a valid first choice.
  if (columns < 6) return fail("invalid prediction shape: expected at least 6 outputs, got {}", columns);
  const std::size_t classes = columns - 5;
  auto per_class = empty_class_buckets<CandidateBox>(0, classes);
  const auto page_w = static_cast<float>(geometry.page_width);
  const auto page_h = static_cast<float>(geometry.page_height);
  // Factors from resized to page pixels: a page 1000 wide resized to 500 gives 2.
  const float sx = page_w / static_cast<float>(geometry.resized_width);
  const float sy = page_h / static_cast<float>(geometry.resized_height);

  // An incomplete row at the end is ignored.
  for (std::size_t offset = 0; offset + columns <= rows.size(); offset += columns) {
    const float* row = rows.data() + offset;
    // Largest class score under the total order of floats; ties go to the later class.
    std::size_t best = 0;
    for (std::size_t c = 1; c < classes; ++c)
      if (!mit48px_ocr::total_order_less(row[5 + c], row[5 + best])) best = c;
    const float score = row[5 + best] * row[4];
    // The negated comparison also drops a NaN score, which `score < kScoreThreshold` would let
    // through.
    if (!(score >= kScoreThreshold)) continue;

    const float cx = row[0], cy = row[1], w = row[2], h = row[3];
    const float x1 = cx - w * 0.5f, y1 = cy - h * 0.5f, x2 = cx + w * 0.5f, y2 = cy + h * 0.5f;
    // Each side moves out by one page pixel before clamping: centre 100, width 20 and a factor of
    // 2 give 179 to 221 on a page wide enough.
    per_class[best].push_back(CandidateBox{
        .class_index = best,
        .xmin = clamp_coordinate(x1 * sx - 1, page_w),
        .ymin = clamp_coordinate(y1 * sy - 1, page_h),
        .xmax = clamp_coordinate(x2 * sx + 1, page_w),
        .ymax = clamp_coordinate(y2 * sy + 1, page_h),
        .confidence = score,
    });
  }
  return per_class;
}

std::vector<CandidateBox> suppress_boxes(std::vector<std::vector<CandidateBox>> per_class) {
  // Changes the buckets in place, so it must run before they are flattened.
  per_class_nms(per_class, kIouThreshold);
  return collect_detection_rows(std::move(per_class));
}

std::vector<TextBlock> boxes_to_text_blocks(std::vector<CandidateBox> boxes) {
  std::vector<TextBlock> blocks;
  blocks.reserve(boxes.size());
  for (const CandidateBox& box : boxes) {
    TextBlock& block = blocks.emplace_back();
    block.x = box.xmin;
    block.y = box.ymin;
    block.width = box.xmax - box.xmin;
    block.height = box.ymax - box.ymin;
    block.confidence = box.confidence;
  }
  return blocks;
}

// Orders by vertical centre only; boxes at equal height keep their incoming order.
std::vector<TextBlock> sorted_text_blocks(std::vector<CandidateBox> boxes) {
  auto centre = [](const CandidateBox& b) {
    const float c = b.ymin + (b.ymax - b.ymin) * 0.5f;
    // A NaN centre counts as infinity and sorts last, because comparing NaN itself would break the
    // ordering that the sort relies on.
    return std::isnan(c) ? std::numeric_limits<float>::infinity() : c;
  };
  std::stable_sort(boxes.begin(), boxes.end(),
                   [&](const CandidateBox& a, const CandidateBox& b) { return centre(a) < centre(b); });
  return boxes_to_text_blocks(std::move(boxes));
}

}  // namespace velumi::ml::comic_text_detector
