#pragma once
// A unit's operations are computed on the snapshot it took before its
// engine ran; the user (or another job) may have changed the page since the
// job began, before that snapshot or after it. Before the batch is applied,
// `keep_user_edits` takes out of it whatever would overwrite such a change,
// by a three-way look at each member the unit sets: its value in the job's
// baseline (job_baseline.h: as the job began or as the job last set it),
// its value now, the unit's result. A member that moved since to something
// else than the result stays as it is now; the rest of the batch applies,
// its new nodes placed in the page as it is now.
//
//   project.apply_shaped(batch, join, [&](const core::Scene& now, core::Op& op) {
//     auto& ops = op.get_if<core::Op::Batch>()->ops;
//     kept = keep_user_edits(since.scene(), snapshot, now, page, ops);
//     return !ops.empty();   // nothing left: no history entry
//   });
//
// The model keeps no revision per node, so "changed since" is the value
// compared (same_value.h: a NaN is the same as a NaN); a member changed and
// changed back counts as unchanged.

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
// `current`, the scene the batch is about to be applied to, with `since`
// the job's baseline (a node it lacks counts from `snapshot`):
// - an update of a node gone from `current` that the snapshot had, or the
//   removal of such a node, is dropped: a deleted node is not brought back;
// - in an update, each member changed since the baseline to another value
//   than the unit's is left out; members that belong together (a sprite
//   with its placement and direction; an image's blob with its size) are
//   left out together; a drawing (a sprite, the rendered page's pixels)
//   is compared with the snapshot instead: the unit drew it from the page
//   it saw, so only a drawing made after that is newer;
// - a new sprite of a text node is left out when what the renderer drew
//   it from (box, translation, style, font prediction, box lock, source
//   direction) changed since the snapshot: it would show a text the block
//   no longer has, and the edit's own render draws it anew;
// - a new translation is left out when the source it was made from is not
//   the block's source once the batch applies (the user rewrote it): the
//   next translation translates the new one;
// - an update left with nothing to set is dropped;
// - a node the batch adds goes right above the node it went above in the
//   unit's view (the nearest below it that is still there), so that the
//   nodes deleted or added meanwhile shift it as they shift the page;
// - when `page` is gone from `current`, every operation is dropped.
// Nodes the batch adds itself, and operations on nodes neither the baseline
// nor the snapshot had, pass as they are.
KeptEdits keep_user_edits(const core::Scene& since, const core::Scene& snapshot, const core::Scene& current,
                          const core::PageId& page, std::vector<core::Op>& ops);

// For one unit alone: the snapshot is the baseline.
inline KeptEdits keep_user_edits(const core::Scene& snapshot, const core::Scene& current, const core::PageId& page,
                                 std::vector<core::Op>& ops) {
  return keep_user_edits(snapshot, snapshot, current, page, ops);
}

}  // namespace velumi::app::pipeline
