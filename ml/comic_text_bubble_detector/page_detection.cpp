/*
 * Turns a page into labelled detections and text blocks around a detector passed in as a callback.
 * A tall page is cut into overlapping tiles, and the boxes found in each are moved back to page
 * coordinates before anything is compared. The joined list is then clamped, filtered and merged
 * within each class, and a second merge that ignores class shapes the text blocks. A separate
 * decoder turns the raw network values of one image into detections in that image's pixels. Boxes
 * are left, top, right, bottom throughout.
 */
#include "ml/comic_text_bubble_detector/page_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <compare>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "base/image/crop.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

// Nearest whole number, halves away from zero, saturating.
std::uint32_t round_u32(float value) {
  // The negated test also sends NaN to 0, which a plain value <= 0 would let through to the cast.
  if (!(value > 0.0f)) return 0;
  const float r = std::round(value);
  // As a float this constant is 2^32, so whatever passes the test is small enough for the cast to
  // be defined.
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Rounds up without forming a + b − 1, which could overflow: 7 and 3 give 2 + 1 = 3. b must not be
// zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A box with its edges reversed on either axis counts as area 0, not as a negative or falsely
// positive product.
float area(const std::array<float, 4>& b) { return std::max(b[2] - b[0], 0.0f) * std::max(b[3] - b[1], 0.0f); }

struct Overlap {
  float iw = 0, ih = 0, inter = 0;
};

Overlap overlap(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  Overlap o;
  o.iw = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f);
  o.ih = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
  o.inter = o.iw * o.ih;
  return o;
}

std::array<float, 4> union_box(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
}

// A box wholly off the page collapses onto an edge with zero width or height, which the size
// filters then drop.
std::array<float, 4> clamp_box(std::array<float, 4> b, std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  b[0] = std::clamp(b[0], 0.0f, w);
  b[2] = std::clamp(b[2], 0.0f, w);
  b[1] = std::clamp(b[1], 0.0f, h);
  b[3] = std::clamp(b[3], 0.0f, h);
  return b;
}

// Whether the pair merges by the same-class rules, and into which box.
std::optional<std::array<float, 4>> same_class_merge(const std::array<float, 4>& a, const std::array<float, 4>& b,
                                                     float page_height) {
  const float area_a = area(a), area_b = area(b);
  const Overlap o = overlap(a, b);
  const float u = area_a + area_b - o.inter;
  // On equal areas the first box wins.
  const auto larger = [&] { return area_b > area_a ? b : a; };
  // Catches a small box inside a big one, which the union test would miss: a 10 × 10 box inside a
  // 100 × 100 one covers 1% of the union but 100% of itself. The larger box is kept unchanged.
  if (area_a > 0 && area_b > 0 && o.inter / std::min(area_a, area_b) >= 0.85f) return larger();
  if (u > 0 && o.inter / u >= 0.5f) return larger();
  // Sides are raised to at least 1 so that the ratios below never divide by zero.
  const float aw = std::max(a[2] - a[0], 1.0f), ah = std::max(a[3] - a[1], 1.0f);
  const float bw = std::max(b[2] - b[0], 1.0f), bh = std::max(b[3] - b[1], 1.0f);
  const float big = std::max(area_a, area_b);
  const std::array<float, 4> joined = union_box(a, b);
  const float wide = std::max(aw, bw);
  // Joins boxes stacked one above the other. On a page 1000 high, (0, 0, 100, 50) and (0, 53, 100,
  // 103) have equal areas and full horizontal overlap; the gap of 3 is under min(100, 5), and the
  // joined area 10300 is within 3 × 5000, so they merge. If both areas are 0, the first ratio is
  // NaN and the test fails.
  const bool stacked = std::min(area_a, area_b) / big > 0.3f && o.iw / std::min(aw, bw) > 0.2f &&
                       std::min(std::abs(a[1] - b[3]), std::abs(a[3] - b[1])) <
                           std::min(0.1f * page_height, 0.1f * std::max(ah, bh)) &&
                       std::abs(a[0] - b[0]) < 0.5f * wide && std::abs(a[2] - b[2]) < 0.5f * wide &&
                       area(joined) <= 3.0f * big;
  if (stacked) return joined;
  return std::nullopt;
}

// Removes element k by moving the last element into its place.
template <class T>
void swap_remove(std::vector<T>& list, std::size_t k) {
  // The test avoids moving the last element onto itself. Order is not kept, so a loop must look at
  // index k again after a removal.
  if (k + 1 != list.size()) list[k] = std::move(list.back());
  list.pop_back();
}

}  // namespace

std::vector<TileSpan> plan_tiles(std::uint32_t width, std::uint32_t height, const TilingParams& tiling) {
  const auto w = static_cast<float>(std::max(width, 1u));
  if (static_cast<float>(height) / w <= tiling.max_aspect_ratio) return {{0, height}};
  // Take a tile_height_ratio of 2 and an overlap of 0.25: a page 1000 wide gets tiles 2000 high,
  // starting every 1500 rows.
  std::uint32_t tile = std::max(round_u32(static_cast<float>(width) * tiling.tile_height_ratio), 1u);
  std::uint32_t stride = std::max(round_u32((1.0f - tiling.tile_overlap) * static_cast<float>(tile)), 1u);
  if (ceil_div(height, stride) > kMaxTiles) {
    // Too many tiles: the stride is widened until kMaxTiles of them reach the bottom, and the tile
    // height is worked back from it to keep the same overlap. A stride of 3000 at overlap 0.25
    // gives tiles of 4000.
    stride = ceil_div(height, kMaxTiles);
    tile = std::max(round_u32(static_cast<float>(stride) / (1.0f - tiling.tile_overlap)), 1u);
  }
  std::uint32_t count = ceil_div(height, stride);
  // Drops a last tile that would hold only a thin rest. With height 5000, stride 1500 and tile
  // 2000 the count is 4 and the fourth tile has 500 rows, a ratio of 0.25; a merge ratio of 0.3
  // drops it. The 64-bit product cannot overflow.
  if (count >= 2) {
    const std::uint64_t start = std::uint64_t{count - 1} * stride;
    const auto rest = static_cast<float>(start < height ? height - start : 0);
    if (rest / static_cast<float>(tile) <= tiling.last_tile_merge_ratio) --count;
  }
  count = std::max(count, 1u);
  std::vector<TileSpan> tiles;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t top = i * stride;
    // The last tile runs to the page's end whatever its height, so it takes in the rows of a
    // dropped one: here 3000 to 5000.
    const std::uint32_t bottom = i + 1 == count ? height : std::min<std::uint32_t>(top + tile, height);
    tiles.push_back({top, std::max(bottom, top + 1)});
  }
  return tiles;
}

std::vector<LabeledDetection> clamp_and_filter(std::vector<LabeledDetection> detections, std::uint32_t width,
                                               std::uint32_t height) {
  std::vector<LabeledDetection> kept;
  for (LabeledDetection& d : detections) {
    d.bbox = clamp_box(d.bbox, width, height);
    // Measured after clamping, so a box that mostly lies off the page is judged by its visible
    // part. A side of exactly 5 is dropped.
    if (d.bbox[2] - d.bbox[0] > 5.0f && d.bbox[3] - d.bbox[1] > 5.0f) kept.push_back(std::move(d));
  }
  return kept;
}

std::vector<LabeledDetection> merge_same_class(std::vector<LabeledDetection> d, std::uint32_t page_height) {
  for (std::size_t j = 0; j < d.size(); ++j) {
    // Later entries are compared with the box as merged so far, and entries already passed are not
    // revisited for this j, so the result can depend on list order.
    for (std::size_t k = j + 1; k < d.size();) {
      if (d[k].class_id != d[j].class_id) {
        ++k;
        continue;
      }
      const auto merged = same_class_merge(d[j].bbox, d[k].bbox, static_cast<float>(page_height));
      if (!merged) {
        ++k;
        continue;
      }
      d[j].bbox = *merged;
      d[j].score = std::max(d[j].score, d[k].score);
      // k stays put, because the element moved into this place has not been compared yet.
      swap_remove(d, k);
    }
  }
  return d;
}

std::vector<LabeledDetection> select_text_detections(std::span<const LabeledDetection> detections) {
  std::vector<LabeledDetection> text;
  // Ids 1 and 2 count as text. The entries are copied, so the caller's full list is left intact.
  for (const LabeledDetection& d : detections)
    if (d.class_id == 1 || d.class_id == 2) text.push_back(d);
  return text;
}

std::vector<LabeledDetection> merge_text_detections(std::vector<LabeledDetection> text) {
  std::vector<LabeledDetection> out;
  while (!text.empty()) {
    // Each round takes the last entry and lets it absorb others; the merged entry keeps this one's
    // class and label even if it absorbs the other text class.
    LabeledDetection m = std::move(text.back());
    text.pop_back();
    for (std::size_t k = 0; k < text.size();) {
      const float area_m = area(m.bbox), area_k = area(text[k].bbox);
      const float inter = overlap(m.bbox, text[k].bbox).inter;
      const float u = area_m + area_k - inter;
      const float smaller = std::min(area_m, area_k);
      // Overlap of 30% of the smaller box is enough here. Areas 100 and 400 sharing 40 have a
      // union ratio of about 0.09, but 40 / 100 = 0.4 merges them. Unlike most same-class merges,
      // the result is the union, so m can grow and reach further boxes.
      if ((u > 0 && inter / u >= 0.5f) || (smaller > 0 && inter / smaller >= 0.3f)) {
        m.bbox = union_box(m.bbox, text[k].bbox);
        m.score = std::max(m.score, text[k].score);
        swap_remove(text, k);
      } else {
        ++k;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<TextBlock> text_blocks_from_detections(std::span<const LabeledDetection> detections, std::uint32_t width,
                                                   std::uint32_t height) {
  std::vector<TextBlock> blocks;
  for (const LabeledDetection& d : detections) {
    const std::array<float, 4> b = clamp_box(d.bbox, width, height);
    const float w = std::max(b[2] - b[0], 1.0f), h = std::max(b[3] - b[1], 1.0f);
    // The same limit as clamp_and_filter, so detections that did not pass through it meet the same
    // cut-off.
    if (w <= 5.0f || h <= 5.0f) continue;
    TextBlock block;
    block.x = b[0];
    block.y = b[1];
    block.width = w;
    block.height = h;
    block.confidence = d.score;
    block.detector = std::string(kComicTextBubbleDetectorName);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Result<std::vector<LabeledDetection>> decode_single_image(const SingleImageOutputs& outputs,
                                                          std::int64_t expected_classes, const StringMap& id2label,
                                                          float threshold, std::uint32_t width, std::uint32_t height) {
  if (outputs.batch != 1) return fail("only single-image inference is supported, got batch_size={}", outputs.batch);
  if (outputs.classes != expected_classes)
    return fail("model output label count mismatch: expected {}, got {}", expected_classes, outputs.classes);
  const auto q = static_cast<std::size_t>(outputs.queries), c = static_cast<std::size_t>(outputs.classes);
  // The pointer arithmetic on boxes and the indexing of logits below rely on these exact sizes.
  if (outputs.logits.size() != q * c || outputs.boxes.size() != q * 4)
    return fail("model outputs disagree: {} logits and {} box values for {} queries of {} classes",
                outputs.logits.size(), outputs.boxes.size(), q, c);
  std::vector<float> scores(q * c);
  // Each class gets its own sigmoid, so scores of one query need not sum to 1 and a query can
  // appear under several classes.
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = 1.0f / (1.0f + std::exp(-outputs.logits[i]));
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Highest first by the total order of floats; equal scores keep query-then-class order.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    // A plain greater-than is not a valid sort order once a NaN is present; the total order gives
    // NaN a fixed place.
    return std::strong_order(scores[a], scores[b]) == std::strong_ordering::greater;
  });
  // Keeps the best q query-class pairs overall, not one per query: 300 queries of 3 classes give
  // 900 pairs, of which 300 stay.
  order.resize(std::min(order.size(), q));
  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  std::vector<LabeledDetection> detections;
  for (std::size_t pair : order) {
    // Written as a negation so that a NaN score is skipped too.
    if (!(scores[pair] >= threshold)) continue;
    // Pairs are numbered query by query: with 3 classes, pair 7 is query 2, class 1.
    const std::size_t query = pair / c;
    const auto class_id = static_cast<std::uint32_t>(pair % c);
    const float* box = outputs.boxes.data() + query * 4;
    // The network's boxes are centre and size as fractions of the image. On a width of 1000, a
    // centre of 0.5 and a width of 0.2 give 500 ± 100, so 400 to 600.
    const float cx = box[0] * w, cy = box[1] * h, half_w = (box[2] * w) * 0.5f, half_h = (box[3] * h) * 0.5f;
    LabeledDetection d;
    d.bbox = clamp_box({cx - half_w, cy - half_h, cx + half_w, cy + half_h}, width, height);
    const auto name = id2label.find(fmt::format("{}", class_id));
    d.label = name != id2label.end() ? name->second : fmt::format("label_{}", class_id);
    d.class_id = class_id;
    d.score = scores[pair];
    detections.push_back(std::move(d));
  }
  return detections;
}

Result<ComicTextBubbleDetection> detect_page(const image::DecodedImage& page, const TilingParams& tiling,
                                             const SingleImageDetector& detect) {
  const std::uint32_t width = page.width, height = page.height;
  const std::vector<TileSpan> tiles = plan_tiles(width, height, tiling);
  std::vector<LabeledDetection> found;
  // One tile over the full height needs no crop and no shift, so the page goes to the detector as
  // it is.
  if (tiles.size() == 1 && tiles[0] == TileSpan{0, height}) {
    found = VELUMI_TRY_VALUE(detect(page));
  } else {
    for (const TileSpan& tile : tiles) {
      const image::DecodedImage crop = image::crop_image(page, 0, tile.top, width, tile.bottom - tile.top);
      std::vector<LabeledDetection> part = VELUMI_TRY_VALUE(detect(crop));
      for (LabeledDetection& d : part) {
        // Only the vertical edges move, because each crop starts at column 0 and has the page's
        // full width.
        d.bbox[1] += static_cast<float>(tile.top);
        d.bbox[3] += static_cast<float>(tile.top);
        found.push_back(std::move(d));
      }
    }
  }
  ComicTextBubbleDetection result;
  result.width = width;
  result.height = height;
  // Something lying in the overlap of two tiles can be found twice; the merge can only match the
  // copies once both are in page coordinates.
  result.detections = merge_same_class(clamp_and_filter(std::move(found), width, height), height);
  const std::vector<LabeledDetection> text = merge_text_detections(select_text_detections(result.detections));
  result.text_blocks = text_blocks_from_detections(text, width, height);
  return result;
}

}  // namespace velumi::ml::comic_text_bubble_detector
