#pragma once
// JSON readers of the scene records that document operations carry: pages
// with their ordered node maps, nodes with their externally tagged payload
// (image, text or mask), the image and mask payloads and the project style.
// Each reads the object form and the sequence form from either source:
//
//   auto page = json::read_body<core::Page>(bytes);
//   auto node = json::read_value<core::Node>(value);
//
// The node map keeps the order in which the nodes are written (bottom
// first) on both sources; a node id written twice keeps its first place and
// takes its last value.

#include "base/json/read.h"
#include "core/scene/node.h"
#include "core/scene/page.h"
#include "core/scene/project_meta.h"

namespace velumi::json {

template <>
struct Reader<core::ImageData> {
  static core::ImageData read(Source& src);
};
template <>
struct Reader<core::MaskData> {
  static core::MaskData read(Source& src);
};
template <>
struct Reader<core::NodeKind> {
  static core::NodeKind read(Source& src);
};
template <>
struct Reader<core::Node> {
  static core::Node read(Source& src);
};
template <>
struct Reader<core::Page> {
  static core::Page read(Source& src);
};
template <>
struct Reader<core::ProjectStyle> {
  static core::ProjectStyle read(Source& src);
};

}  // namespace velumi::json

namespace velumi::core::protocol {

// The `nodes` member of a page: an object of node id to node.
OrderedMap<NodeId, Node> read_node_map(json::Source& src);

}  // namespace velumi::core::protocol
