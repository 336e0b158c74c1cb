#pragma once
// A page: its size and its layers in stacking order, bottom first (the
// source image typically first, the rendered image typically last).

#include <cstdint>
#include <string>

#include "core/scene/ids.h"
#include "core/scene/node.h"
#include "core/scene/ordered_map.h"

namespace velumi::core {

struct Page {
  PageId id;
  std::string name;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;
  OrderedMap<NodeId, Node> nodes;

  bool operator==(const Page&) const = default;
};

}  // namespace velumi::core
