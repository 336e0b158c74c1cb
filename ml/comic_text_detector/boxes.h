#pragma once
// Box post-processing of the comic text detector, on plain floats so that it
// can be tested on hand-made prediction rows: score threshold, mapping from
// the network's input square back to page pixels, per-class suppression and
// the top-to-bottom order of the returned text blocks.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "ml/detection/candidate_box.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::comic_text_detector {

inline constexpr float kScoreThreshold = 0.4f;
inline constexpr float kIouThreshold = 0.35f;

// Where the scaled page sits in the input square and how large the page is.
struct PageGeometry {
  std::uint32_t page_width = 0;
  std::uint32_t page_height = 0;
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
};

// `rows` holds `columns` values per prediction (centre x, centre y, width,
// height in input pixels, objectness, then one score per class). Returns one
// list per class, in row order. Fewer than 6 columns fail with "invalid
// prediction shape: expected at least 6 outputs, got {columns}".
//
// A score that is NaN counts as below the threshold, so no NaN reaches the
// confidence ordering of the suppression.
Result<std::vector<std::vector<CandidateBox>>> decode_boxes(std::span<const float> rows, std::size_t columns,
                                                            const PageGeometry& geometry);

// Suppression per class at `kIouThreshold`, then all classes in class order.
std::vector<CandidateBox> suppress_boxes(std::vector<std::vector<CandidateBox>> per_class);

// One block per box, in box order: the box as x, y, width, height and the
// confidence; no other member is set.
std::vector<TextBlock> boxes_to_text_blocks(std::vector<CandidateBox> boxes);

// The boxes in ascending order of vertical centre (stable; a NaN centre goes
// last), as text blocks.
std::vector<TextBlock> sorted_text_blocks(std::vector<CandidateBox> boxes);

}  // namespace velumi::ml::comic_text_detector
