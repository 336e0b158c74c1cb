/*
 * Renders a refusal as text by visiting its variant; every alternative needs a lambda here, and
 * all must return `std::string`, or the visit does not compile.
 */
#include "core/op/scene_error.h"
#include "core/op/overload.h"

namespace velumi::core {
std::string SceneError::to_string() const {
  return std::visit(
      Overload{
          [](const PageNotFound& e) { return fmt::format("page not found: {}", e.id); },
          [](const NodeNotFound& e) { return fmt::format("node not found in page {}: {}", e.page, e.node); },
          [](const PageExists& e) { return fmt::format("page already exists: {}", e.id); },
          [](const NodeExists& e) { return fmt::format("node already exists: {}", e.id); },
          [](const IndexOutOfRange& e) {
            // Index 5 against a length of 3 gives "insert index 5 out of range (len 3)".
            return fmt::format("insert index {} out of range (len {})", e.index, e.len);
          },
          [](const ReorderSetMismatch&) { return std::string("reorder set differs from page/node set"); },
          [](const NodeKindMismatch& e) {
            // Both arguments have the same type, so swapping them would compile and report the
            // kinds the wrong way round.
            return fmt::format("node kind mismatch: patch is {} but existing node is {} \u2014 delete + add instead",
                               message_name(e.patch), message_name(e.existing));
          },
          [](const Invariant& e) { return fmt::format("scene invariant violated: {}", e.message); },
      },
      value);
}

}  // namespace velumi::core
