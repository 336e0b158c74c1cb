#pragma once
// The one-per-role rule of a page: at most one source, inpainted and
// rendered image, and at most one mask of each role. Custom images and text
// nodes are not limited. The whole page is counted.

#include <expected>

#include "core/op/scene_error.h"
#include "core/scene/ids.h"
#include "core/scene/node.h"
#include "core/scene/ordered_map.h"

namespace velumi::core {

// Success, or `SceneError::Invariant` naming the first count of two or more,
// tested in this order: source, inpainted, rendered images; segment,
// brush-inpaint, bubble masks.
std::expected<void, SceneError> check_page_invariants(const OrderedMap<NodeId, Node>& nodes);

}  // namespace velumi::core
