/*
 * Undoes an applied operation by exchanging what it did with what it recorded: updates and
 * reorders swap their two halves, while an add becomes a removal of the same record at the same
 * index, and the reverse. No scene is consulted, so the result is meaningful only after
 * `Scene::apply` has filled in the recorded members.
 */
#include "core/op/op.h"
#include "core/op/overload.h"

namespace velumi::core {
// Each inverse carries in its recorded members exactly what applying it
// right after the operation would record, so inverting twice gives the
// operation back.
Op Op::inverse() const {
  return std::visit(
      Overload{
          [](const UpdateProjectMeta& op) -> Op { return UpdateProjectMeta{op.prev, op.patch}; },
          [](const AddPage& op) -> Op { return RemovePage{op.page.id, op.page, op.at}; },
          [](const RemovePage& op) -> Op { return AddPage{op.prev_page, op.prev_index}; },
          [](const UpdatePage& op) -> Op { return UpdatePage{op.id, op.prev, op.patch}; },
          [](const ReorderPages& op) -> Op { return ReorderPages{op.prev_order, op.order}; },
          [](const AddNode& op) -> Op { return RemoveNode{op.page, op.node.id, op.node, op.at}; },
          [](const RemoveNode& op) -> Op { return AddNode{op.page, op.prev_node, op.prev_index}; },
          [](const UpdateNode& op) -> Op { return UpdateNode{op.page, op.id, op.prev, op.patch}; },
          [](const ReorderNodes& op) -> Op { return ReorderNodes{op.page, op.prev_order, op.order}; },
          [](const Batch& op) -> Op {
            Batch inverse;
            inverse.ops.reserve(op.ops.size());
            // Later operations may rest on earlier ones, hence the backward walk: [add page P, add
            // node N to P] becomes [remove N, remove P].
            for (auto it = op.ops.rbegin(); it != op.ops.rend(); ++it) inverse.ops.push_back(it->inverse());
            inverse.label = "undo: " + op.label;
            return inverse;
          },
      },
      value);
}

}  // namespace velumi::core
