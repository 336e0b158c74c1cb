#include "core/op/page_invariants.h"

#include <array>

namespace velumi::core {

std::expected<void, SceneError> check_page_invariants(const OrderedMap<NodeId, Node>& nodes) {
  std::array<int, 4> images{};  // by ImageRole; custom is counted but never tested
  std::array<int, 3> masks{};   // by MaskRole
  for (const auto& [id, node] : nodes) {
    // A role outside the enumeration (only a damaged input can carry one) is
    // not counted rather than read past the table.
    if (const auto* image = std::get_if<ImageData>(&node.kind)) {
      if (auto role = static_cast<std::size_t>(image->role); role < images.size()) ++images[role];
    } else if (const auto* mask = std::get_if<MaskData>(&node.kind)) {
      if (auto role = static_cast<std::size_t>(mask->role); role < masks.size()) ++masks[role];
    }
  }

  // Segment masks come before brush-inpaint ones here, unlike the role order.
  struct Rule {
    int count;
    std::string_view message;
  };
  const Rule rules[] = {
      {images[static_cast<std::size_t>(ImageRole::source)], "more than one Source image on page"},
      {images[static_cast<std::size_t>(ImageRole::inpainted)], "more than one Inpainted image on page"},
      {images[static_cast<std::size_t>(ImageRole::rendered)], "more than one Rendered image on page"},
      {masks[static_cast<std::size_t>(MaskRole::segment)], "more than one Segment mask on page"},
      {masks[static_cast<std::size_t>(MaskRole::brush_inpaint)], "more than one BrushInpaint mask on page"},
      {masks[static_cast<std::size_t>(MaskRole::bubble)], "more than one Bubble mask on page"},
  };
  for (const auto& rule : rules)
    if (rule.count >= 2) return std::unexpected(SceneError{SceneError::Invariant{rule.message}});
  return {};
}

}  // namespace velumi::core
