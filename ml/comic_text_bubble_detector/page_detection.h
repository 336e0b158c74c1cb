#pragma once
// Detection of a whole page by the comic text and bubble detector, apart from
// the network: tall pages cut into overlapping horizontal tiles, the tiles'
// detections mapped back and merged, the text classes turned into text
// blocks; and the decoding of one image's network outputs. The network run
// of one image comes in as a function, so that all of this can be tested on
// hand-made detections.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/config/json_config.h"
#include "ml/detection/labeled_detection.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::comic_text_bubble_detector {

inline constexpr float kDefaultScoreThreshold = 0.3f;
// At most this many tiles per page, each a whole forward pass.
inline constexpr std::uint32_t kMaxTiles = 32;

struct TilingParams {
  float max_aspect_ratio = 3.5f;
  float tile_height_ratio = 3.0f;
  float tile_overlap = 0.2f;
  float last_tile_merge_ratio = 0.7f;
};

struct ComicTextBubbleDetection {
  std::vector<LabeledDetection> detections = {};  // every class, page pixels
  std::vector<TextBlock> text_blocks = {};        // the text classes, merged
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rows top … bottom − 1 of the page.
struct TileSpan {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  bool operator==(const TileSpan&) const = default;
};

// One piece when height / max(width, 1) ≤ max_aspect_ratio; otherwise tiles
// of height T = round(width · tile_height_ratio) every round(T · (1 −
// overlap)) rows, the last stretched to the bottom, a last remainder of at
// most last_tile_merge_ratio · T merged into the tile before. More than
// `kMaxTiles` tiles become 32, spaced ⌈height / 32⌉ apart.
std::vector<TileSpan> plan_tiles(std::uint32_t width, std::uint32_t height, const TilingParams& tiling);

// Clamped to the page, then boxes at most 5 px wide or high dropped.
std::vector<LabeledDetection> clamp_and_filter(std::vector<LabeledDetection> detections, std::uint32_t width,
                                               std::uint32_t height);
// Same-class duplicates (containment, overlap, stacked lines) merged.
std::vector<LabeledDetection> merge_same_class(std::vector<LabeledDetection> detections, std::uint32_t page_height);
// Copies of the detections of classes 1 and 2, in order.
std::vector<LabeledDetection> select_text_detections(std::span<const LabeledDetection> detections);
// Text detections of either class merged at IoU 0.5 or 0.3 of the smaller.
std::vector<LabeledDetection> merge_text_detections(std::vector<LabeledDetection> text);
// One block per detection larger than 5 px both ways, after clamping.
std::vector<TextBlock> text_blocks_from_detections(std::span<const LabeledDetection> detections, std::uint32_t width,
                                                   std::uint32_t height);

// Host copies of one image's network outputs: logits (queries × classes) and
// boxes (queries × 4, normalised centre and size).
struct SingleImageOutputs {
  std::int64_t batch = 1;
  std::int64_t queries = 0;
  std::int64_t classes = 0;
  std::span<const float> logits;
  std::span<const float> boxes;
};
// The best `queries` (query, class) pairs by sigmoid score, those at or
// above the threshold as detections in pixels of a width × height image.
// Fails with "only single-image inference is supported, got batch_size={}"
// and "model output label count mismatch: expected {}, got {}".
Result<std::vector<LabeledDetection>> decode_single_image(const SingleImageOutputs& outputs,
                                                          std::int64_t expected_classes, const StringMap& id2label,
                                                          float threshold, std::uint32_t width, std::uint32_t height);

// Detects one image (a page or a tile) in its own pixels.
using SingleImageDetector = std::function<Result<std::vector<LabeledDetection>>(const image::DecodedImage& image)>;

// The page steps around `detect`: tiles, clamping, merges, text blocks. The
// first failing tile fails the page.
Result<ComicTextBubbleDetection> detect_page(const image::DecodedImage& page, const TilingParams& tiling,
                                             const SingleImageDetector& detect);

}  // namespace velumi::ml::comic_text_bubble_detector
