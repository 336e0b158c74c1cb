#pragma once
// From the page-layout network's outputs, copied to the CPU as flat F32
// lists, to labelled regions in reading order: the reading-order rank of
// every query from the pairwise order logits, the candidates (query, class)
// above the score threshold with their boxes in page pixels, and on request
// an outline polygon traced from each region's mask. Free of the tensor
// engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ml/common/config/json_config.h"

namespace velumi::ml::pp_doclayout_v3 {

struct PolygonPoint {
  float x = 0;
  float y = 0;
  bool operator==(const PolygonPoint&) const = default;
};

struct LayoutRegion {
  std::string label;
  std::vector<PolygonPoint> polygon;  // empty unless polygons were asked for
  std::uint64_t order = 0;            // the region's index in its page's list
  std::uint64_t class_id = 0;
  std::array<float, 4> box{};  // x1, y1, x2, y2 in page pixels, clamped to the page
  float score = 0;
  bool operator==(const LayoutRegion&) const = default;
};

struct PageLayout {
  std::vector<LayoutRegion> regions;  // in reading order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PageLayout&) const = default;
};

// (cx, cy, w, h) relative to the image → (x1, y1, x2, y2) in pixels of a
// width × height page, x clamped to [0, width] and y to [0, height]; NaN
// stays NaN.
std::array<float, 4> to_page_box(std::array<float, 4> box, float width, float height);

// The label of `class_id` in `id2label`, or "label_{class_id}".
std::string class_label(const StringMap& id2label, std::uint64_t class_id);

// ranks[q] = position of query q in reading order, from the Q × Q order
// logits of one page (row-major; only entries above the diagonal are read):
// queries sorted by their expected number of predecessors.
std::vector<std::uint64_t> reading_order_ranks(std::span<const float> order_logits, std::size_t queries);

struct MaskGrid {
  std::span<const float> values;  // height × width mask logits, row-major
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The outline of a region whose page box is `box`, traced from its mask:
// the box's part of the mask (the grid is a quarter of the network input;
// scale_x and scale_y are network input over page size) thresholded at
// `threshold`, resized to the box's pixel size, and the largest outer border
// moved to the box's corner. Falls back to the box's rectangle.
std::vector<PolygonPoint> mask_to_polygon(const std::array<float, 4>& box, const MaskGrid& mask, float scale_x,
                                          float scale_y, float threshold);

// The four outputs of one batch, flat and row-major: logits (B, Q, C), boxes
// (B, Q, 4), order logits (B, Q, Q) and, only when polygons are wanted,
// masks (B, Q, Hm, Wm).
struct LayoutOutputsView {
  std::span<const float> logits, boxes, order_logits, masks;
  std::size_t batch = 0, queries = 0, classes = 0;
  std::uint32_t mask_width = 0, mask_height = 0;
};

// Runs body(begin, end) over parts of [0, count), perhaps on several threads.
using LayoutParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body)>;

struct LayoutDecoding {
  const StringMap& id2label;
  float threshold = 0.25f;
  float input_width = 0;   // the network input's size, for the polygons
  float input_height = 0;
  // How the regions' polygons are traced; absent: one after the other.
  LayoutParallelFor parallel_for;
};

// The regions of image `index` of the batch on a width × height page: the Q
// best (query, class) candidates, those scoring at least the threshold,
// sorted by their query's reading-order rank and numbered 0, 1, 2, …
PageLayout decode_page_layout(const LayoutOutputsView& outputs, std::size_t index, std::uint32_t width,
                              std::uint32_t height, const LayoutDecoding& decoding);

}  // namespace velumi::ml::pp_doclayout_v3
