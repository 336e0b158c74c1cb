#pragma once
// The one record in which every text detector hands a detected text region to
// the rest of Velumi: the pipeline turns blocks into text nodes, the
// recognisers cut line images out of the page, the mask builders derive padded
// rectangles. Plain value, free of the tensor engine.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text_direction.h"

namespace velumi::ml {

struct PointF {
  float x = 0;
  float y = 0;

  bool operator==(const PointF&) const = default;
};

// Corners top-left, top-right, bottom-right, bottom-left of a text line in its
// own orientation: 0 → 1 runs along the top of the line, 3 → 2 along its bottom.
using LineQuad = std::array<PointF, 4>;

// The detector name the pipeline writes on text nodes of the comic text
// detector; blocks rebuilt from such nodes carry it.
inline constexpr std::string_view kComicTextDetectorName = "ctd";
inline constexpr std::string_view kAnimeTextDetectorName = "anime-text-yolo";
inline constexpr std::string_view kComicTextBubbleDetectorName = "comic-text-bubble-detector";

struct TextBlock {
  // One quad per text line, page pixels; absent and empty mean the same.
  std::optional<std::vector<LineQuad>> line_polygons;
  std::optional<std::string> detector;
  std::optional<float> rotation_deg;
  std::optional<float> detected_font_size_px;
  // The axis-aligned box in page pixels, not clamped to the page.
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float confidence = 0;
  // Absent when the detector does not tell.
  std::optional<core::TextDirection> source_direction;

  bool operator==(const TextBlock&) const = default;

  bool has_line_polygons() const { return line_polygons && !line_polygons->empty(); }
  bool is_comic_text_detector_block() const { return detector && *detector == kComicTextDetectorName; }
};

}  // namespace velumi::ml
