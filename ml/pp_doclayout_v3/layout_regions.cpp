/*
 * Turns the network's raw outputs for one image of a batch into page regions in reading order.
 * decode_page_layout ranks the queries by their pairwise order logits, keeps the best query and
 * class pairs, and drops those below the threshold. It scales their boxes to page pixels and, when
 * masks are present, has mask_to_polygon trace an outline inside each box. Outlines need the query
 * behind each region, so sorting into reading order comes last.
 */
#include "ml/pp_doclayout_v3/layout_regions.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "ml/common/contours/mask_contours.h"
#include "ml/image/image.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

float layout_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Half away from zero, saturating to 32 bits; NaN gives 0.
std::int32_t nearest_i32(float v) {
  // NaN would fail both range comparisons below and reach the integer cast, where the result is
  // undefined.
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  // As a float this constant is 2^31, the first value that no longer fits; the next smaller float,
  // 2147483520, still does.
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::vector<PolygonPoint> box_rectangle(const std::array<float, 4>& b) {
  return {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}};
}

// Shoelace area of the closed point sequence; 0 for two points or fewer.
double polygon_area(const std::vector<PolygonPoint>& points) {
  // A 4 × 3 rectangle sums to 24 and gives 12. The absolute value at the end makes the direction
  // of travel irrelevant.
  if (points.size() <= 2) return 0.0;
  double sum = 0.0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const PolygonPoint& a = points[k];
    const PolygonPoint& b = points[(k + 1) % points.size()];
    sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return std::abs(sum) * 0.5;
}

// One query paired with one class. A query can appear in several candidates, and so can yield
// several regions with the same box.
struct LayoutCandidate {
  std::size_t query = 0;
  float score = 0;
  std::uint64_t class_id = 0;
};

}  // namespace

// Takes a box as centre and size in fractions of the page and returns its left, top, right and
// bottom edges in pixels. With cx = 0.5, w = 0.2 and a width of 1000, the edges are 400 and 600.
// Edges outside the page are moved onto its border.
std::array<float, 4> to_page_box(std::array<float, 4> box, float width, float height) {
  const float cx = box[0], cy = box[1], w = box[2], h = box[3];
  auto clamp = [](float v, float high) { return v < 0.0f ? 0.0f : (v > high ? high : v); };
  return {clamp(cx * width - w * width * 0.5f, width), clamp(cy * height - h * height * 0.5f, height),
          clamp(cx * width + w * width * 0.5f, width), clamp(cy * height + h * height * 0.5f, height)};
}

std::string class_label(const StringMap& id2label, std::uint64_t class_id) {
  const std::string key = fmt::format("{}", class_id);
  // The map is keyed by the decimal text of the id; an id without an entry, say 7, becomes
  // "label_7".
  if (auto it = id2label.find(key); it != id2label.end()) return it->second;
  return "label_" + key;
}

// Only logits above the diagonal are read: row k, column i with k < i scores query k coming before
// query i, and the complement counts for the opposite order. Summed up, this estimates how many
// queries precede each one. For two queries with a logit of 2, the sums are about 0.12 and 0.88,
// giving ranks 0 and 1.
std::vector<std::uint64_t> reading_order_ranks(std::span<const float> order_logits, std::size_t queries) {
  std::vector<float> predecessors(queries, 0.0f);
  for (std::size_t i = 0; i < queries; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < queries; ++k) {
      if (k < i) sum += layout_sigmoid(order_logits[k * queries + i]);
      if (k > i) sum += 1.0f - layout_sigmoid(order_logits[i * queries + k]);
    }
    predecessors[i] = sum;
  }
  std::vector<std::size_t> sorted(queries);
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::ranges::stable_sort(sorted, [&](std::size_t a, std::size_t b) {
    // strong_order gives a total order even when a sum is NaN, which the sort needs; a plain <
    // would not. Equal sums keep the order of the query indices.
    return std::strong_order(predecessors[a], predecessors[b]) < 0;
  });
  std::vector<std::uint64_t> ranks(queries);
  // Inverts the permutation: sorted {2, 0, 1} gives ranks {1, 2, 0}.
  for (std::size_t s = 0; s < queries; ++s) ranks[sorted[s]] = s;
  return ranks;
}

std::vector<PolygonPoint> mask_to_polygon(const std::array<float, 4>& box, const MaskGrid& mask, float scale_x,
                                          float scale_y, float threshold) {
  const float x1 = box[0], y1 = box[1], x2 = box[2], y2 = box[3];
  auto at_least_one = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, 1 << 30)); };
  // The subtraction is done in 64 bits because two saturated 32-bit edges could overflow it; the
  // result is held between 1 and 2^30.
  const std::uint32_t bw = at_least_one(std::int64_t{nearest_i32(x2)} - nearest_i32(x1));
  const std::uint32_t bh = at_least_one(std::int64_t{nearest_i32(y2)} - nearest_i32(y1));
  auto grid = [](float v, float scale, std::uint32_t size) {
    // Page pixels are scaled to the network's input and then to a mask grid of a quarter of that
    // size. With a page width of 1000 and an input width of 800, x = 100 maps to column 20.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(nearest_i32(v * scale * 0.25f), 0, size));
  };
  const std::uint32_t gx1 = grid(x1, scale_x, mask.width), gx2 = grid(x2, scale_x, mask.width);
  const std::uint32_t gy1 = grid(y1, scale_y, mask.height), gy2 = grid(y2, scale_y, mask.height);
  // A box that covers no whole mask cell has nothing to trace, so its rectangle is the outline.
  if (gx1 >= gx2 || gy1 >= gy2) return box_rectangle(box);

  const std::uint32_t crop_width = gx2 - gx1, crop_height = gy2 - gy1;
  std::vector<std::uint8_t> crop(std::size_t{crop_width} * crop_height, 0);
  for (std::uint32_t r = 0; r < crop_height; ++r) {
    const float* row = mask.values.data() + std::size_t{gy1 + r} * mask.width + gx1;
    for (std::uint32_t c = 0; c < crop_width; ++c)
      if (row[c] >= threshold) crop[std::size_t{r} * crop_width + c] = 255;
  }

  std::vector<PolygonPoint> best;
  double best_area = 0.0;
  auto consider = [&](const std::vector<ContourPoint>& border) {
    if (border.empty()) return;
    std::vector<PolygonPoint> points;
    points.reserve(border.size());
    // Border points are relative to the resized crop, so the box's corner is added to bring them
    // to page coordinates.
    for (const ContourPoint& p : border) points.push_back({static_cast<float>(p.x) + x1, static_cast<float>(p.y) + y1});
    const double area = polygon_area(points);
    // The comparison is strict, so the first of equally large outlines wins and one without area
    // is never chosen.
    if (area > best_area) {
      best_area = area;
      best = std::move(points);
    }
  };
  // The crop resized to the box: traced through the index lists when that
  // only enlarges it, otherwise built and traced whole.
  const std::vector<std::uint32_t> columns = nearest_source_indices(crop_width, bw);
  const std::vector<std::uint32_t> rows = nearest_source_indices(crop_height, bh);
  if (auto borders = find_enlarged_outer_borders(crop, crop_width, crop_height, 0, columns, rows)) {
    for (const std::vector<ContourPoint>& border : *borders) consider(border);
  } else {
    Image image = Image::zeros(crop_width, crop_height, PixelFormat::gray8);
    // The crop can be moved away because nothing reads it after this branch.
    image.pixels = std::move(crop);
    for (const MaskContour& contour : find_mask_contours(resize_nearest(image, bw, bh), 0))
      if (contour.kind == BorderKind::outer) consider(contour.points);
  }
  // An outline of fewer than four points, such as a triangle, is replaced by the box.
  if (best.size() >= 4) return best;
  return box_rectangle(box);
}

PageLayout decode_page_layout(const LayoutOutputsView& out, std::size_t index, std::uint32_t width,
                              std::uint32_t height, const LayoutDecoding& decoding) {
  const std::size_t q_count = out.queries, c_count = out.classes;
  const std::vector<std::uint64_t> ranks =
      reading_order_ranks(out.order_logits.subspan(index * q_count * q_count, q_count * q_count), q_count);

  std::vector<LayoutCandidate> candidates;
  candidates.reserve(q_count * c_count);
  const float* logits = out.logits.data() + index * q_count * c_count;
  for (std::size_t q = 0; q < q_count; ++q)
    for (std::size_t k = 0; k < c_count; ++k)
      candidates.push_back({q, layout_sigmoid(logits[q * c_count + k]), k});
  // As many pairs are kept as there are queries, chosen across queries and classes together: 300
  // queries and 25 classes give 7500 pairs, of which 300 stay. The minimum covers an output
  // without classes.
  const std::size_t keep = std::min(q_count, candidates.size());
  std::ranges::partial_sort(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                            [](const LayoutCandidate& a, const LayoutCandidate& b) {
                              return std::strong_order(a.score, b.score) > 0;
                            });
  candidates.resize(keep);

  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  // A page of width zero divides by one and not by zero.
  const float scale_x = decoding.input_width / static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float scale_y = decoding.input_height / static_cast<float>(std::max<std::uint32_t>(height, 1));
  const std::size_t mask_size = std::size_t{out.mask_width} * out.mask_height;
  PageLayout page{.regions = {}, .width = width, .height = height};
  std::vector<std::size_t> region_queries;
  for (const LayoutCandidate& candidate : candidates) {
    if (candidate.score < decoding.threshold) continue;
    const float* b = out.boxes.data() + (index * q_count + candidate.query) * 4;
    LayoutRegion region;
    region.box = to_page_box({b[0], b[1], b[2], b[3]}, w, h);
    region.order = ranks[candidate.query];
    region.label = class_label(decoding.id2label, candidate.class_id);
    region.class_id = candidate.class_id;
    region.score = candidate.score;
    page.regions.push_back(std::move(region));
    // Kept parallel to page.regions, so that region r finds its mask; the regions must not be
    // reordered before the outlines are traced.
    region_queries.push_back(candidate.query);
  }
  if (!out.masks.empty()) {
    // Each region's outline is its own: they are traced independently.
    auto trace_polygons = [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const std::size_t query = region_queries[r];
        const MaskGrid grid{.values = out.masks.subspan((index * q_count + query) * mask_size, mask_size),
                            .width = out.mask_width,
                            .height = out.mask_height};
        page.regions[r].polygon = mask_to_polygon(page.regions[r].box, grid, scale_x, scale_y, decoding.threshold);
      }
    };
    if (decoding.parallel_for) {
      // Ranges may run at the same time, since each writes only the polygons of its own regions
      // and the vector does not grow. The call must return only when they are finished, because
      // the sort below moves the regions.
      decoding.parallel_for(page.regions.size(), trace_polygons);
    } else {
      trace_polygons(0, page.regions.size());
    }
  }
  // Regions from the same query share a rank; the stable sort keeps the higher score first among
  // them.
  std::ranges::stable_sort(page.regions, {}, &LayoutRegion::order);
  // Dropped queries leave gaps and shared ranks repeat, so ranks 0, 3, 3, 7 become 0, 1, 2, 3.
  for (std::size_t i = 0; i < page.regions.size(); ++i) page.regions[i].order = i;
  return page;
}

}  // namespace velumi::ml::pp_doclayout_v3
