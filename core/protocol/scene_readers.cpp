/*
 * Reads whole pages, nodes and their payloads from a JSON source. Page takes its nodes through
 * read_node_map, which reads each one with the Node reader; that reader goes on to NodeKind and,
 * by tag, to the image, text or mask payload. The order of the node map is the stacking order, so
 * it has to survive whichever kind of source is read. The record readers share one pattern: a
 * table that says which members may be missing, and a callback that acts on the position in that
 * table.
 */
#include "core/protocol/scene_readers.h"

#include <utility>

#include "base/json/value_source.h"
#include "core/protocol/enum_readers.h"
#include "core/protocol/identifier_readers.h"
#include "core/protocol/text_readers.h"

namespace velumi::core::protocol {

namespace {

// Relies on fail() not returning: `*id` is read straight after it and holds nothing when the key
// did not parse.
NodeId node_id_from_key(json::Source& src, std::string_view key) {
  auto id = NodeId::parse(key);
  if (!id) src.fail(id.error().message());
  return *id;
}

// Keys a, b, a give the order a, b, with a holding the node of the third member.
void put_node(OrderedMap<NodeId, Node>& nodes, NodeId id, Node node) {
  // A repeated id keeps its first place and takes the later value.
  if (Node* existing = nodes.find(id))
    *existing = std::move(node);
  else
    nodes.push_back(std::move(id), std::move(node));
}

}  // namespace

OrderedMap<NodeId, Node> read_node_map(json::Source& src) {
  OrderedMap<NodeId, Node> nodes;
  // The value source visits members sorted by name, which would shuffle the
  // stacking order; the map is therefore read in the order of the object.
  if (dynamic_cast<json::ValueSource*>(&src) != nullptr && src.peek() == json::Source::Kind::object) {
    // Takes the whole object out of the source, so nothing is left for read_map and this branch
    // has to return by itself.
    const json::Value map = src.take_value();
    for (const json::Member& member : map.as_object()) {
      NodeId id = node_id_from_key(src, member.name);
      // Each node is read from its own value, outside `src`, so a failure comes back as a result
      // and has to be raised again on `src`; only its message is passed on.
      auto node = json::read_value<Node>(member.value);
      if (!node) src.fail(std::move(node.error().message));
      put_node(nodes, std::move(id), std::move(*node));
    }
    return nodes;
  }
  // Other sources come this way, and so does a value source whose next value is not an object.
  json::read_map(src, [&](std::string_view key) {
    // The id is built before the node is read, so a bad key fails first and `key` is no longer
    // needed once the source moves on.
    NodeId id = node_id_from_key(src, key);
    put_node(nodes, std::move(id), json::Reader<Node>::read(src));
  });
  return nodes;
}

}  // namespace velumi::core::protocol

namespace velumi::json {

using namespace velumi::core;
using namespace velumi::core::protocol;

ImageData Reader<ImageData>::read(Source& src) {
  // opacity may be missing but is not read through read_optional, unlike name, where null counts
  // as no name. The case numbers below are positions in this table.
  static constexpr MemberSpec members[] = {
      {"role", Presence::required},          {"blob", Presence::required},
      {"opacity", Presence::defaulted},      {"naturalWidth", Presence::required},
      {"naturalHeight", Presence::required}, {"name", Presence::optional_defaulted}};
  ImageData out;  // opacity 1 unless given
  read_record(src, {"ImageData", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.role = read_image_role(src); break;
      case 1: out.blob = read_blob_ref(src); break;
      case 2: out.opacity = read_f32(src); break;
      case 3: out.natural_width = read_u32(src); break;
      case 4: out.natural_height = read_u32(src); break;
      case 5: out.name = read_optional(src, [&] { return read_string(src); }); break;
    }
  });
  return out;
}

MaskData Reader<MaskData>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"role", Presence::required}, {"blob", Presence::required}};
  MaskData out;
  read_record(src, {"MaskData", members}, [&](std::size_t m) {
    // Both members are required and there are only two, so any position other than 0 is the blob.
    if (m == 0)
      out.role = read_mask_role(src);
    else
      out.blob = read_blob_ref(src);
  });
  return out;
}

NodeKind Reader<NodeKind>::read(Source& src) {
  NodeKind out;
  // Image is case 0 and text case 1 here, the reverse of the node payload patch, so the case
  // numbers cannot be carried over from one switch to the other.
  read_tagged(src, node_kind_tags, "newtype variant", [&](std::size_t v) {
    switch (v) {
      case 0: out = Reader<ImageData>::read(src); break;
      case 1: out = Reader<TextData>::read(src); break;
      case 2: out = Reader<MaskData>::read(src); break;
    }
  });
  return out;
}

Node Reader<Node>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"id", Presence::required},
                                           {"transform", Presence::defaulted},
                                           {"visible", Presence::required},
                                           {"kind", Presence::required}};
  Node out;  // the all-zero transform unless given
  read_record(src, {"Node", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.id = read_node_id(src); break;
      case 1: out.transform = Reader<Transform>::read(src); break;
      case 2: out.visible = read_bool(src); break;
      case 3: out.kind = Reader<NodeKind>::read(src); break;
    }
  });
  return out;
}

Page Reader<Page>::read(Source& src) {
  // nodes is required, so a page without nodes still has to carry the member, as an empty object.
  static constexpr MemberSpec members[] = {{"id", Presence::required},
                                           {"name", Presence::required},
                                           {"width", Presence::required},
                                           {"height", Presence::required},
                                           {"nodes", Presence::required}};
  Page out;
  read_record(src, {"Page", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.id = read_page_id(src); break;
      case 1: out.name = read_string(src); break;
      case 2: out.width = read_u32(src); break;
      case 3: out.height = read_u32(src); break;
      case 4: out.nodes = read_node_map(src); break;
    }
  });
  return out;
}

ProjectStyle Reader<ProjectStyle>::read(Source& src) {
  // {} and {"defaultFont":null} both give a style without a font.
  static constexpr MemberSpec members[] = {{"defaultFont", Presence::optional_defaulted}};
  ProjectStyle out;
  read_record(src, {"ProjectStyle", members},
              [&](std::size_t) { out.default_font = read_optional(src, [&] { return read_string(src); }); });
  return out;
}

}  // namespace velumi::json
