#pragma once
// One layer of a page: its placement, visibility and payload.
//
// `NodeKind` is the payload, a closed union whose alternative index is the
// stored variant index: image 0, text 1, mask 2. A node never changes kind.

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/scene/ids.h"
#include "core/scene/image_data.h"
#include "core/scene/mask_data.h"
#include "core/scene/transform.h"
#include "core/text/text_data.h"

namespace velumi::core {

using NodeKind = std::variant<ImageData, TextData, MaskData>;

// The kind of a node without its data, in `NodeKind` order.
enum class NodeKindTag : std::uint8_t { image = 0, text = 1, mask = 2 };

inline NodeKindTag kind_tag(const NodeKind& kind) { return static_cast<NodeKindTag>(kind.index()); }

// The JSON tag: "image", "text", "mask".
constexpr std::string_view text_of(NodeKindTag tag) {
  switch (tag) {
    case NodeKindTag::image: return "image";
    case NodeKindTag::text: return "text";
    case NodeKindTag::mask: return "mask";
  }
  return "image";
}

// How messages name a kind: "Image", "Text", "Mask".
constexpr std::string_view message_name(NodeKindTag tag) {
  switch (tag) {
    case NodeKindTag::image: return "Image";
    case NodeKindTag::text: return "Text";
    case NodeKindTag::mask: return "Mask";
  }
  return "Image";
}

struct Node {
  NodeId id;
  Transform transform;  // all zero when read without one
  bool visible = true;
  NodeKind kind;

  bool operator==(const Node&) const = default;
};

}  // namespace velumi::core
