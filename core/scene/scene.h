#pragma once
// The document: project metadata and pages in page order.
//
// A scene changes only through `apply` (one `Op`, in place), which tests the
// operation against the scene, changes it, and records in the operation the
// values it replaced so that `Op::inverse` can take it back. Invariants kept
// between operations:
//  1. pages and nodes are stored under their own identifiers, a page id once
//     in the scene, a node id once in its page;
//  2. per page at most one image of each role but custom, and at most one
//     mask of each role;
//  3. a node never changes kind, an image or mask never its role;
//  4. map order is meaningful and kept by every insertion and removal.

#include <expected>

#include "core/op/scene_error.h"
#include "core/scene/ids.h"
#include "core/scene/ordered_map.h"
#include "core/scene/page.h"
#include "core/scene/project_meta.h"

namespace velumi::core {

class Op;

// How `Scene::apply` holds the pages and nodes that an operation adds to
// invariants 1 and 2 (nodes under their own identifiers, one image or mask
// per role):
//  - `fresh`: a new edit (a request, an agent, an engine) that would break
//    one is refused;
//  - `restore`: undo, redo and replay bring back what the scene held
//    before. That may break an invariant (a project imported from an
//    archive or a snapshot, whose readers do not check; a log written by an
//    older build), and is never refused for it: a page that was in the
//    scene can always come back.
enum class ApplyMode { fresh, restore };

struct Scene {
  ProjectMeta project;
  OrderedMap<PageId, Page> pages;

  // An empty scene: no name, no pages, the empty style, and `created_at`
  // equal to `updated_at` from one reading of the clock.
  static Scene create();

  // The page stored under `id`, or null.
  const Page* page(const PageId& id) const { return pages.find(id); }

  // Carries `op` out; on success its recorded members hold what it replaced.
  // A refused operation other than a batch changes neither the scene nor
  // `op`. A refused batch keeps the members applied before the refused one.
  std::expected<void, SceneError> apply(Op& op, ApplyMode mode = ApplyMode::fresh);

  bool operator==(const Scene&) const = default;
};

}  // namespace velumi::core
