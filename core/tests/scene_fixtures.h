/*
 * Builds pages and scenes from the bottom up out of repeatable parts. Numbered identifiers go into
 * nodes, page_with files each node under its own id, and scene_with does the same for pages, so a
 * key always matches the id inside its entry.
 */
#pragma once
// Small builders for scene tests: fixed identifiers that print predictably,
// and nodes and pages of each kind.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::core::testing {

// The tag keeps page 1 and node 1 apart; bytes 6 and 8 carry the version 7 and variant bits.
inline Uuid fixed_uuid(std::uint8_t tag, std::uint8_t n) {
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

inline PageId pid(std::uint8_t n) { return PageId(fixed_uuid(0x0a, n)); }
inline NodeId nid(std::uint8_t n) { return NodeId(fixed_uuid(0x0b, n)); }

inline BlobRef blob(char c) { return BlobRef(std::string(64, c)); }

inline Node image_node(NodeId id, ImageRole role) {
  return Node{id, Transform{1, 2, 30, 40, 0}, true, ImageData{role, blob('a'), 1.0f, 30, 40, std::nullopt}};
}

inline Node mask_node(NodeId id, MaskRole role) {
  return Node{id, Transform{}, true, MaskData{role, blob('b')}};
}

inline Node text_node(NodeId id, std::optional<std::string> translation = std::nullopt) {
  TextData data;
  data.text = "元のテキスト";
  data.translation = std::move(translation);
  return Node{id, Transform{5, 6, 70, 80, 0}, true, data};
}

inline Page page_with(PageId id, std::initializer_list<Node> nodes) {
  // Offset 34 of the 36-character form leaves the last two digits, so pid(5) gives "page 05".
  Page page{id, "page " + id.to_string().substr(34), 800, 1200, {}};
  for (const auto& node : nodes) page.nodes.push_back(node.id, node);
  return page;
}

inline Scene scene_with(std::initializer_list<Page> pages) {
  Scene scene = Scene::create();
  scene.project.name = "fixture";
  for (const auto& page : pages) scene.pages.push_back(page.id, page);
  return scene;
}

}  // namespace velumi::core::testing
