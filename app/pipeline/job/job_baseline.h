#pragma once
// What a job tells the user's edits apart from: the scene as the job began,
// with every member the job's own batches set since as the job set it. A
// member that differs between it and the page now was changed by someone
// else than the job after the job began, whether that came while the unit
// that would overwrite it ran or while an earlier page or step did.
//
//   JobBaseline since(project.scene());             // as the job begins
//   ... kept = keep_user_edits(since.scene(), snapshot, now, page, ops);
//   since.record(applied_ops, snapshot);           // once the batch applied
//
// Nodes the job's own batches added count from their addition. A node the
// job first meets in a unit's snapshot (the user drew it after the job
// began) counts from that snapshot.

#include <vector>

#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app::pipeline {

class JobBaseline {
 public:
  explicit JobBaseline(core::Scene began) : scene_(std::move(began)) {}

  const core::Scene& scene() const { return scene_; }

  // `ops`: a batch as it was applied, trimmed by keep_user_edits, that a
  // unit computed on `snapshot`.
  void record(const std::vector<core::Op>& ops, const core::Scene& snapshot);

 private:
  void record_one(const core::Op& op, const core::Scene& snapshot);

  core::Scene scene_;
};

}  // namespace velumi::app::pipeline
