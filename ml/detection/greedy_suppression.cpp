#include "ml/detection/greedy_suppression.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cpu/vector_isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::ml {
namespace {

bool finite(const BoxExtent& b) {
  return std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) && std::isfinite(b.ymax);
}

struct BoxSize {
  float width = 0;
  float height = 0;
};

// The median width and height of the boxes whose coordinates are finite.
BoxSize median_size(std::span<const BoxExtent> boxes) {
  std::vector<float> widths, heights;
  widths.reserve(boxes.size()), heights.reserve(boxes.size());
  for (const BoxExtent& b : boxes) {
    if (!finite(b)) continue;
    widths.push_back(std::fabs(b.xmax - b.xmin));
    heights.push_back(std::fabs(b.ymax - b.ymin));
  }
  if (widths.empty()) return {};
  auto median = [](std::vector<float>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(widths), median(heights)};
}

// Kept boxes in flat arrays and in the cells of a grid of at most kSide ×
// kSide over the extent of all boxes. A box enters every cell its extent touches,
// widened by two pixels, so that two boxes whose inclusive extents
// intersect share a cell (cell indices are monotonic in the coordinate).
class KeptBoxGrid {
 public:
  KeptBoxGrid(std::span<const BoxExtent> boxes, std::size_t capacity) : cells_(kSide * kSide) {
    float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = std::numeric_limits<float>::lowest(), y1 = x1;
    for (const BoxExtent& b : boxes) {
      if (!finite(b)) continue;
      x0 = std::min({x0, b.xmin, b.xmax}), x1 = std::max({x1, b.xmin, b.xmax});
      y0 = std::min({y0, b.ymin, b.ymax}), y1 = std::max({y1, b.ymin, b.ymax});
    }
    if (x0 <= x1) {
      origin_x_ = x0 - kMargin, origin_y_ = y0 - kMargin;
      // Cells about as large as the typical box: a box then enters a few
      // cells and a candidate walks a few, instead of the same neighbours
      // again in each of dozens of small cells.
      const BoxSize typical = median_size(boxes);
      cell_w_ = std::max({(x1 - x0 + 2 * kMargin) / kSide, 1.0f, typical.width * 0.75f});
      cell_h_ = std::max({(y1 - y0 + 2 * kMargin) / kSide, 1.0f, typical.height * 0.75f});
    }
    kept_.reserve(capacity);
    seen_.reserve(capacity);
  }

  bool suppresses(const BoxExtent& box, float iou_threshold) {
    ++query_;
    if (!finite(box) || !(iou_threshold >= 0)) return any_above(all_, box, iou_threshold);
    if (any_above(everywhere_, box, iou_threshold)) return true;
    const Range r = range_of(box);
    for (int y = r.y0; y <= r.y1; ++y)
      for (int x = r.x0; x <= r.x1; ++x)
        if (any_above(cells_[static_cast<std::size_t>(y) * kSide + x], box, iou_threshold)) return true;
    return false;
  }

  void keep(const BoxExtent& box) {
    const auto id = static_cast<std::uint32_t>(kept_.size());
    kept_.push_back(box);
    seen_.push_back(0);
    all_.push_back(id);
    if (!finite(box)) {
      everywhere_.push_back(id);
      return;
    }
    const Range r = range_of(box);
    for (int y = r.y0; y <= r.y1; ++y)
      for (int x = r.x0; x <= r.x1; ++x) cells_[static_cast<std::size_t>(y) * kSide + x].push_back(id);
  }

 private:
  static constexpr int kSide = 64;
  static constexpr float kMargin = 2.0f;

  struct Range {
    int x0, y0, x1, y1;
  };

  int cell(float v, float origin, float size) const {
    const float c = std::floor((v - origin) / size);
    return static_cast<int>(std::clamp(c, 0.0f, static_cast<float>(kSide - 1)));
  }

  Range range_of(const BoxExtent& b) const {
    return {cell(std::min(b.xmin, b.xmax) - kMargin, origin_x_, cell_w_),
            cell(std::min(b.ymin, b.ymax) - kMargin, origin_y_, cell_h_),
            cell(std::max(b.xmin, b.xmax) + kMargin, origin_x_, cell_w_),
            cell(std::max(b.ymin, b.ymax) + kMargin, origin_y_, cell_h_)};
  }

  // Cells are walked with `query_` stamps so that a kept box spanning
  // several of them is compared once per candidate.
  bool any_above(const std::vector<std::uint32_t>& ids, const BoxExtent& box, float iou_threshold) {
    for (std::uint32_t id : ids) {
      if (seen_[id] == query_) continue;
      seen_[id] = query_;
      if (pixel_iou(kept_[id], box) > iou_threshold) return true;
    }
    return false;
  }

  float origin_x_ = 0, origin_y_ = 0, cell_w_ = 1, cell_h_ = 1;
  std::vector<BoxExtent> kept_;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<std::uint32_t> all_;         // every kept box, for the fallback
  std::vector<std::uint32_t> everywhere_;  // kept boxes with a coordinate that is not finite
  std::vector<std::uint32_t> seen_;
  std::uint32_t query_ = 0;
};

// For thresholds of at least kCentreThreshold: kept boxes bucketed by their
// centre alone, one cell each. An IoU above t needs an overlap wider than t
// times either box's inclusive width W (the overlap's height is at most
// either box's height), so the other box is narrower than W / t and the
// centres lie less than W · max((1/t − 1) / 2, 1 − t) apart; the same holds
// for heights. A candidate compares only the kept boxes whose centres lie in
// that reach, widened by a pixel and worked out for a slightly lower t, so
// that the rounding of the floats cannot hide a box. That reach holds a few
// boxes where the grid of extents has a box in every cell it touches.
// Boxes that are not upright (inverted or not finite) are compared with all.
constexpr float kCentreThreshold = 0.1f;

bool upright(const BoxExtent& b) { return finite(b) && b.xmax >= b.xmin && b.ymax >= b.ymin; }

// Kept boxes of one cell of the centre grid, eight to a block in columns,
// with their areas worked out as `pixel_iou` does: the candidate's IoU with
// eight of them is a few vector instructions. A block's unused places hold a
// box that overlaps nothing (IoU 0, never above a threshold of this grid).
struct KeptBlock {
  static constexpr std::size_t kWidth = 8;
  float xmin[kWidth], ymin[kWidth], xmax[kWidth], ymax[kWidth], area[kWidth];

  KeptBlock() {
    std::fill_n(xmin, kWidth, std::numeric_limits<float>::infinity());
    std::fill_n(ymin, kWidth, std::numeric_limits<float>::infinity());
    std::fill_n(xmax, kWidth, -std::numeric_limits<float>::infinity());
    std::fill_n(ymax, kWidth, -std::numeric_limits<float>::infinity());
    std::fill_n(area, kWidth, 1.0f);
  }
};

struct KeptCell {
  std::vector<KeptBlock> blocks;
  std::size_t count = 0;

  void add(const BoxExtent& b) {
    const std::size_t at = count % KeptBlock::kWidth;
    if (at == 0) blocks.emplace_back();
    KeptBlock& block = blocks.back();
    block.xmin[at] = b.xmin, block.ymin[at] = b.ymin, block.xmax[at] = b.xmax, block.ymax[at] = b.ymax;
    block.area[at] = (b.xmax - b.xmin + 1) * (b.ymax - b.ymin + 1);
    ++count;
  }
};

// Whether any box of the blocks has an IoU above `threshold` with `b`, whose
// area is `area_b`: the same operations in the same order as `pixel_iou`
// (the coordinates are finite, so its minima and maxima meet no NaN).
bool any_block_above_plain(std::span<const KeptBlock> blocks, const BoxExtent& b, float area_b, float threshold) {
  for (const KeptBlock& k : blocks)
    for (std::size_t i = 0; i < KeptBlock::kWidth; ++i) {
      const float iw = std::fmax(0.0f, std::fmin(k.xmax[i], b.xmax) - std::fmax(k.xmin[i], b.xmin) + 1);
      const float ih = std::fmax(0.0f, std::fmin(k.ymax[i], b.ymax) - std::fmax(k.ymin[i], b.ymin) + 1);
      const float intersection = iw * ih;
      if (intersection / (k.area[i] + area_b - intersection) > threshold) return true;
    }
  return false;
}

#if defined(__x86_64__)
// Eight IoUs at a time. AVX2 without FMA, so that nothing is fused and every
// value rounds as in `pixel_iou`.
__attribute__((target("avx2"))) bool any_block_above_avx2(std::span<const KeptBlock> blocks, const BoxExtent& b,
                                                          float area_b, float threshold) {
  const __m256 bx0 = _mm256_set1_ps(b.xmin), by0 = _mm256_set1_ps(b.ymin);
  const __m256 bx1 = _mm256_set1_ps(b.xmax), by1 = _mm256_set1_ps(b.ymax);
  const __m256 barea = _mm256_set1_ps(area_b), t = _mm256_set1_ps(threshold);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  for (const KeptBlock& k : blocks) {
    // max(0, min(maxima) − max(minima) + 1) on each axis.
    const __m256 x_reach = _mm256_sub_ps(_mm256_min_ps(_mm256_loadu_ps(k.xmax), bx1),
                                         _mm256_max_ps(_mm256_loadu_ps(k.xmin), bx0));
    const __m256 y_reach = _mm256_sub_ps(_mm256_min_ps(_mm256_loadu_ps(k.ymax), by1),
                                         _mm256_max_ps(_mm256_loadu_ps(k.ymin), by0));
    const __m256 iw = _mm256_max_ps(_mm256_add_ps(x_reach, one), zero);
    const __m256 ih = _mm256_max_ps(_mm256_add_ps(y_reach, one), zero);
    const __m256 intersection = _mm256_mul_ps(iw, ih);
    const __m256 iou =
        _mm256_div_ps(intersection, _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(k.area), barea), intersection));
    if (_mm256_movemask_ps(_mm256_cmp_ps(iou, t, _CMP_GT_OQ)) != 0) return true;
  }
  return false;
}
#endif

using AnyBlockAbove = bool (*)(std::span<const KeptBlock>, const BoxExtent&, float, float);

AnyBlockAbove any_block_above_for(cpu::VectorIsa isa) {
#if defined(__x86_64__)
  if (isa != cpu::VectorIsa::baseline && cpu::offered_vector_isa() != cpu::VectorIsa::baseline)
    return any_block_above_avx2;
#endif
  return any_block_above_plain;
}

class KeptCentreGrid {
 public:
  KeptCentreGrid(std::span<const BoxExtent> boxes, float iou_threshold, AnyBlockAbove any_block_above)
      : any_block_above_(any_block_above), cells_(kSide * kSide) {
    float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = std::numeric_limits<float>::lowest(), y1 = x1;
    std::vector<BoxExtent> upright_boxes;
    for (const BoxExtent& b : boxes) {
      if (!upright(b)) continue;
      x0 = std::min(x0, b.xmin), x1 = std::max(x1, b.xmax), y0 = std::min(y0, b.ymin), y1 = std::max(y1, b.ymax);
      upright_boxes.push_back(b);
    }
    if (x0 <= x1) {
      const BoxSize typical = median_size(upright_boxes);
      origin_x_ = x0, origin_y_ = y0;
      cell_w_ = std::max({(x1 - x0) / kSide, 1.0f, typical.width});
      cell_h_ = std::max({(y1 - y0) / kSide, 1.0f, typical.height});
    }
    const double t = static_cast<double>(iou_threshold) * (1 - 1e-3);
    reach_ = static_cast<float>(std::max((1 / t - 1) / 2, 1 - t));
  }

  bool suppresses(const BoxExtent& box, float iou_threshold) const {
    if (!upright(box)) return any_above(all_, box, iou_threshold);
    if (any_above(not_upright_, box, iou_threshold)) return true;
    const float area = (box.xmax - box.xmin + 1) * (box.ymax - box.ymin + 1);
    const float rx = reach_ * (box.xmax - box.xmin + 1) + 1, ry = reach_ * (box.ymax - box.ymin + 1) + 1;
    const float cx = 0.5f * (box.xmin + box.xmax), cy = 0.5f * (box.ymin + box.ymax);
    const int ax = cell(cx - rx, origin_x_, cell_w_), bx = cell(cx + rx, origin_x_, cell_w_);
    const int ay = cell(cy - ry, origin_y_, cell_h_), by = cell(cy + ry, origin_y_, cell_h_);
    for (int y = ay; y <= by; ++y)
      for (int x = ax; x <= bx; ++x)
        if (any_block_above_(cells_[static_cast<std::size_t>(y) * kSide + x].blocks, box, area, iou_threshold))
          return true;
    return false;
  }

  void keep(const BoxExtent& box) {
    all_.push_back(box);
    if (!upright(box)) {
      not_upright_.push_back(box);
      return;
    }
    const int x = cell(0.5f * (box.xmin + box.xmax), origin_x_, cell_w_);
    const int y = cell(0.5f * (box.ymin + box.ymax), origin_y_, cell_h_);
    cells_[static_cast<std::size_t>(y) * kSide + x].add(box);
  }

 private:
  static constexpr int kSide = 64;

  static int cell(float v, float origin, float size) {
    const float c = std::floor((v - origin) / size);
    return static_cast<int>(std::clamp(c, 0.0f, static_cast<float>(kSide - 1)));
  }

  static bool any_above(const std::vector<BoxExtent>& kept, const BoxExtent& box, float iou_threshold) {
    for (const BoxExtent& k : kept)
      if (pixel_iou(k, box) > iou_threshold) return true;
    return false;
  }

  AnyBlockAbove any_block_above_;
  float origin_x_ = 0, origin_y_ = 0, cell_w_ = 1, cell_h_ = 1, reach_ = 0;
  std::vector<KeptCell> cells_;
  std::vector<BoxExtent> all_;
  std::vector<BoxExtent> not_upright_;
};

// Walks the boxes in order, keeping each that no kept box suppresses.
template <class Grid>
std::vector<std::uint8_t> suppress_with(Grid& grid, std::span<const BoxExtent> boxes, float iou_threshold) {
  std::vector<std::uint8_t> kept(boxes.size(), 0);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (grid.suppresses(boxes[i], iou_threshold)) continue;
    kept[i] = 1;
    grid.keep(boxes[i]);
  }
  return kept;
}

}  // namespace

float pixel_iou(const BoxExtent& a, const BoxExtent& b) {
  const float area_a = (a.xmax - a.xmin + 1) * (a.ymax - a.ymin + 1);
  const float area_b = (b.xmax - b.xmin + 1) * (b.ymax - b.ymin + 1);
  const float iw = std::fmax(0.0f, std::fmin(a.xmax, b.xmax) - std::fmax(a.xmin, b.xmin) + 1);
  const float ih = std::fmax(0.0f, std::fmin(a.ymax, b.ymax) - std::fmax(a.ymin, b.ymin) + 1);
  const float intersection = iw * ih;
  return intersection / (area_a + area_b - intersection);
}

std::vector<std::uint8_t> greedy_suppression(std::span<const BoxExtent> boxes, float iou_threshold) {
  return greedy_suppression_on(cpu::vector_isa(), boxes, iou_threshold);
}

std::vector<std::uint8_t> greedy_suppression_on(cpu::VectorIsa isa, std::span<const BoxExtent> boxes,
                                                float iou_threshold) {
  if (iou_threshold >= kCentreThreshold && std::isfinite(iou_threshold)) {
    KeptCentreGrid grid(boxes, iou_threshold, any_block_above_for(isa));
    return suppress_with(grid, boxes, iou_threshold);
  }
  KeptBoxGrid grid(boxes, boxes.size());
  return suppress_with(grid, boxes, iou_threshold);
}

}  // namespace velumi::ml
