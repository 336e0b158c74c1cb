#include "app/pipeline/job/job_baseline.h"

#include <algorithm>

namespace velumi::app::pipeline {

void JobBaseline::record(const std::vector<core::Op>& ops, const core::Scene& snapshot) {
  for (const core::Op& op : ops) record_one(op, snapshot);
}

void JobBaseline::record_one(const core::Op& op, const core::Scene& snapshot) {
  if (const auto* batch = op.get_if<core::Op::Batch>()) {
    record(batch->ops, snapshot);
    return;
  }
  core::Op copy = op;
  if (const auto* update = copy.get_if<core::Op::UpdateNode>()) {
    // A node drawn after the job began: from here on the job's values are
    // what its later units compare with.
    core::Page* page = scene_.pages.find(update->page);
    const core::Page* seen = snapshot.page(update->page);
    const core::Node* node = seen ? seen->nodes.find(update->id) : nullptr;
    if (page && node && !page->nodes.contains(update->id)) page->nodes.push_back(update->id, *node);
  } else if (auto* add = copy.get_if<core::Op::AddNode>()) {
    // Only the nodes' values are compared here, not their order.
    if (const core::Page* page = scene_.page(add->page)) add->at = std::min<std::uint64_t>(add->at, page->nodes.size());
  }
  // An operation on what the baseline lacks (a node or page the user added
  // and the unit did not see) leaves nothing to compare with.
  (void)scene_.apply(copy);
}

}  // namespace velumi::app::pipeline
