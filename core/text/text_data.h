#pragma once
// The payload of a text node: what detection, recognition, translation, the
// font classifier and the renderer know about one text block. The block's
// box on the page is the node's transform, not in this record.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/scene/ids.h"
#include "core/scene/transform.h"
#include "core/text/font_prediction.h"
#include "core/text/text_direction.h"
#include "core/text/text_style.h"

namespace velumi::core {

// One detected text line: exactly four points (x, y) in page pixels.
using LinePolygon = std::array<std::array<float, 2>, 4>;

struct TextData {
  float confidence = 0.0f;  // 0 for blocks made by hand
  std::optional<std::string> source_lang;
  std::optional<TextDirection> source_direction;
  std::optional<TextDirection> rendered_direction;
  std::optional<std::vector<LinePolygon>> line_polygons;
  std::optional<float> rotation_deg;
  std::optional<float> detected_font_size_px;
  std::optional<std::string> detector;
  std::optional<std::string> text;
  std::optional<std::string> translation;
  std::optional<TextStyle> style;
  std::optional<FontPrediction> font_prediction;
  // The renderer's image of the block at page-pixel scale.
  std::optional<BlobRef> sprite;
  // Where the sprite sits when the renderer grew past the balloon; without
  // it the sprite sits at the node's own transform.
  std::optional<Transform> sprite_transform;
  // Set once the user drew, moved or resized the box by hand.
  bool lock_layout_box = false;

  bool operator==(const TextData&) const = default;
};

}  // namespace velumi::core
