#pragma once
// A unit's operations are computed on the snapshot it took before its
// engine ran; the user (or another job) may have changed the page since.
// Before the batch is applied, `keep_user_edits` takes out of it whatever
// would overwrite such a change, by a three-way look at each member the
// unit sets: its value in the snapshot, its value now, the unit's result.
// A member that moved since the snapshot to something else than the
// result stays as it is now; the rest of the batch applies.
//
//   project.apply_shaped(batch, join, [&](const core::Scene& now, core::Op& op) {
//     auto& ops = op.get_if<core::Op::Batch>()->ops;
//     kept = keep_user_edits(snapshot, now, page, ops);
//     return !ops.empty();   // nothing left: no history entry
//   });
//
// The model keeps no revision per node, so "changed since" is the value
// compared; a member changed and changed back counts as unchanged.

#include <cstdint>
#include <vector>

#include "core/op/op.h"
#include "core/scene/ids.h"
#include "core/scene/scene.h"

namespace velumi::app::pipeline {

// What a unit's batch left as it found it.
struct KeptEdits {
  // Text nodes of which at least one member was left out, in batch order.
  std::vector<core::NodeId> edited_blocks;
  // Patches and removals of nodes deleted since the snapshot, dropped.
  std::uint32_t deleted_nodes = 0;
  // The page itself was deleted since: nothing of the batch is left.
  bool page_gone = false;

  bool operator==(const KeptEdits&) const = default;
};

// Trims `ops` (computed by a unit on `snapshot` for `page`) against
// `current`, the scene the batch is about to be applied to:
// - an update of a node gone from `current` that the snapshot had, or the
//   removal of such a node, is dropped: a deleted node is not brought back;
// - in an update, each member changed since the snapshot to another value
//   than the unit's is left out; members that belong together (a sprite
//   with its placement and direction; an image's blob with its size) are
//   left out together;
// - a new sprite of a text node is left out when what the renderer drew
//   it from (box, translation, style, font prediction, box lock, source
//   direction) changed since: it would show a text the block no longer
//   has, and the edit's own render draws it anew;
// - an update left with nothing to set is dropped;
// - when `page` is gone from `current`, every operation is dropped.
// Nodes the batch adds itself, and operations on nodes the snapshot did not
// have, pass as they are.
KeptEdits keep_user_edits(const core::Scene& snapshot, const core::Scene& current, const core::PageId& page,
                          std::vector<core::Op>& ops);

}  // namespace velumi::app::pipeline
