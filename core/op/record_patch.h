#pragma once
// Sparse patches of the scene records, one per patchable record. Every
// member may be absent (keep); `std::optional` members replace when present;
// `Clearable` members can also empty an optional record member. A member
// whose type is a record replaces that record whole, never merges into it.
//
// Member order is the stored order; do not reorder.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time/date_time.h"
#include "core/op/clearable.h"
#include "core/scene/ids.h"
#include "core/scene/node.h"
#include "core/scene/project_meta.h"
#include "core/scene/transform.h"
#include "core/text/font_prediction.h"
#include "core/text/text_data.h"
#include "core/text/text_direction.h"
#include "core/text/text_style.h"

namespace velumi::core {

struct ProjectMetaPatch {
  std::optional<std::string> name;
  // Replaces the whole style; one without a default font removes it.
  std::optional<ProjectStyle> style;
  std::optional<DateTime> updated_at;

  bool operator==(const ProjectMetaPatch&) const = default;
};

struct PagePatch {
  std::optional<std::string> name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const PagePatch&) const = default;
};

// For members where clearing is meaningful (a translation, a style), a
// `Clearable` tells "leave" from "empty" from "set".
struct TextDataPatch {
  std::optional<float> confidence;
  Clearable<std::string> source_lang;
  Clearable<TextDirection> source_direction;
  Clearable<TextDirection> rendered_direction;
  Clearable<std::vector<LinePolygon>> line_polygons;
  Clearable<float> rotation_deg;
  Clearable<float> detected_font_size_px;
  Clearable<std::string> detector;
  Clearable<std::string> text;
  Clearable<std::string> translation;
  Clearable<TextStyle> style;
  Clearable<FontPrediction> font_prediction;
  Clearable<BlobRef> sprite;
  Clearable<Transform> sprite_transform;
  std::optional<bool> lock_layout_box;

  bool operator==(const TextDataPatch&) const = default;
};

// The role is not patchable.
struct ImageDataPatch {
  std::optional<BlobRef> blob;
  std::optional<float> opacity;
  Clearable<std::string> name;
  std::optional<std::uint32_t> natural_width;
  std::optional<std::uint32_t> natural_height;

  bool operator==(const ImageDataPatch&) const = default;
};

// The role is not patchable.
struct MaskDataPatch {
  std::optional<BlobRef> blob;

  bool operator==(const MaskDataPatch&) const = default;
};

// Exactly one data patch. Stored variant order is text 0, image 1, mask 2,
// unlike `NodeKind` (image, text, mask); use `kind_tag` to compare kinds.
using NodeDataPatch = std::variant<TextDataPatch, ImageDataPatch, MaskDataPatch>;

inline NodeKindTag kind_tag(const NodeDataPatch& patch) {
  switch (patch.index()) {
    case 0: return NodeKindTag::text;
    case 1: return NodeKindTag::image;
    default: return NodeKindTag::mask;
  }
}

struct NodePatch {
  std::optional<Transform> transform;  // replaced whole
  std::optional<bool> visible;
  std::optional<NodeDataPatch> data;   // must match the node's kind

  bool operator==(const NodePatch&) const = default;
};

}  // namespace velumi::core
