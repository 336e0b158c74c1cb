// Scene::apply: the tests of each operation run before anything changes (the
// one test that needs the change in place, the page invariants of AddNode,
// takes the change back), so a refused operation other than a batch leaves
// the scene and the operation as they were. The page invariants are tested
// for fresh edits only (see `ApplyMode`).

#include <optional>

#include "core/op/op.h"
#include "core/op/page_invariants.h"
#include "core/scene/scene.h"

namespace velumi::core {
namespace {

using Applied = std::expected<void, SceneError>;

std::unexpected<SceneError> refuse(SceneError error) { return std::unexpected(std::move(error)); }

// Merge rule: a present member replaces (or, cleared, empties) the target,
// and `prev` receives the target's former value in the same kind. Absent
// members stay absent in `prev`.
template <class T>
void merge(const std::optional<T>& patch, T& target, std::optional<T>& prev) {
  if (!patch) return;
  prev = target;
  target = *patch;
}

template <class T>
void merge(const Clearable<T>& patch, std::optional<T>& target, Clearable<T>& prev) {
  if (patch.is_absent()) return;
  prev = Clearable<T>::present(target);
  target = patch.inner();
}

ProjectMetaPatch merge_patch(const ProjectMetaPatch& patch, ProjectMeta& meta) {
  ProjectMetaPatch prev;
  merge(patch.name, meta.name, prev.name);
  merge(patch.style, meta.style, prev.style);
  merge(patch.updated_at, meta.updated_at, prev.updated_at);
  return prev;
}

PagePatch merge_patch(const PagePatch& patch, Page& page) {
  PagePatch prev;
  merge(patch.name, page.name, prev.name);
  merge(patch.width, page.width, prev.width);
  merge(patch.height, page.height, prev.height);
  return prev;
}

TextDataPatch merge_patch(const TextDataPatch& patch, TextData& data) {
  TextDataPatch prev;
  merge(patch.confidence, data.confidence, prev.confidence);
  merge(patch.source_lang, data.source_lang, prev.source_lang);
  merge(patch.source_direction, data.source_direction, prev.source_direction);
  merge(patch.rendered_direction, data.rendered_direction, prev.rendered_direction);
  merge(patch.line_polygons, data.line_polygons, prev.line_polygons);
  merge(patch.rotation_deg, data.rotation_deg, prev.rotation_deg);
  merge(patch.detected_font_size_px, data.detected_font_size_px, prev.detected_font_size_px);
  merge(patch.detector, data.detector, prev.detector);
  merge(patch.text, data.text, prev.text);
  merge(patch.translation, data.translation, prev.translation);
  merge(patch.style, data.style, prev.style);
  merge(patch.font_prediction, data.font_prediction, prev.font_prediction);
  merge(patch.sprite, data.sprite, prev.sprite);
  merge(patch.sprite_transform, data.sprite_transform, prev.sprite_transform);
  merge(patch.lock_layout_box, data.lock_layout_box, prev.lock_layout_box);
  return prev;
}

ImageDataPatch merge_patch(const ImageDataPatch& patch, ImageData& data) {
  ImageDataPatch prev;
  merge(patch.blob, data.blob, prev.blob);
  merge(patch.opacity, data.opacity, prev.opacity);
  merge(patch.name, data.name, prev.name);
  merge(patch.natural_width, data.natural_width, prev.natural_width);
  merge(patch.natural_height, data.natural_height, prev.natural_height);
  return prev;
}

MaskDataPatch merge_patch(const MaskDataPatch& patch, MaskData& data) {
  MaskDataPatch prev;
  merge(patch.blob, data.blob, prev.blob);
  return prev;
}

// The data patch's kind has been checked against the node's.
NodePatch merge_patch(const NodePatch& patch, Node& node) {
  NodePatch prev;
  merge(patch.transform, node.transform, prev.transform);
  merge(patch.visible, node.visible, prev.visible);
  if (patch.data) {
    prev.data = std::visit(
        [&](const auto& data_patch) -> NodeDataPatch {
          using Patch = std::decay_t<decltype(data_patch)>;
          if constexpr (std::is_same_v<Patch, TextDataPatch>)
            return merge_patch(data_patch, std::get<TextData>(node.kind));
          else if constexpr (std::is_same_v<Patch, ImageDataPatch>)
            return merge_patch(data_patch, std::get<ImageData>(node.kind));
          else
            return merge_patch(data_patch, std::get<MaskData>(node.kind));
        },
        *patch.data);
  }
  return prev;
}

class Applier {
 public:
  Applier(Scene& scene, ApplyMode mode) : scene_(scene), checked_(mode == ApplyMode::fresh) {}

  Applied apply(Op& op) {
    return std::visit([this](auto& variant) { return (*this)(variant); }, op.value);
  }

  Applied operator()(Op::UpdateProjectMeta& op) {
    op.prev = merge_patch(op.patch, scene_.project);
    return {};
  }

  Applied operator()(Op::AddPage& op) {
    if (scene_.pages.contains(op.page.id)) return refuse(SceneError::PageExists{op.page.id});
    if (op.at > scene_.pages.size()) return refuse(SceneError::IndexOutOfRange{op.at, scene_.pages.size()});
    if (checked_) {
      // A page that arrives whole is held to the same per-role rule as one
      // built node by node; otherwise it would refuse every later AddNode.
      if (auto ok = check_page_invariants(op.page.nodes); !ok) return ok;
      // Every node must sit under its own identifier: undo of a later
      // RemoveNode re-inserts a node under `node.id`, so a mismatched key
      // would move the node to another entry.
      for (const auto& [key, node] : op.page.nodes)
        if (key != node.id) return refuse(SceneError::Invariant{"node stored under another identifier"});
    }
    scene_.pages.insert(op.at, op.page.id, op.page);
    return {};
  }

  Applied operator()(Op::RemovePage& op) {
    auto removed = scene_.pages.remove(op.id);
    if (!removed) return refuse(SceneError::PageNotFound{op.id});
    op.prev_page = std::move(removed->value);
    op.prev_index = removed->index;
    return {};
  }

  Applied operator()(Op::UpdatePage& op) {
    Page* page = scene_.pages.find(op.id);
    if (!page) return refuse(SceneError::PageNotFound{op.id});
    op.prev = merge_patch(op.patch, *page);
    return {};
  }

  Applied operator()(Op::ReorderPages& op) {
    std::vector<PageId> before = scene_.pages.keys();
    if (!scene_.pages.reorder(op.order)) return refuse(SceneError::ReorderSetMismatch{});
    op.prev_order = std::move(before);
    return {};
  }

  Applied operator()(Op::AddNode& op) {
    Page* page = scene_.pages.find(op.page);
    if (!page) return refuse(SceneError::PageNotFound{op.page});
    if (page->nodes.contains(op.node.id)) return refuse(SceneError::NodeExists{op.node.id});
    if (op.at > page->nodes.size()) return refuse(SceneError::IndexOutOfRange{op.at, page->nodes.size()});
    page->nodes.insert(op.at, op.node.id, op.node);
    if (!checked_) return {};
    if (auto ok = check_page_invariants(page->nodes); !ok) {
      page->nodes.remove(op.node.id);
      return ok;
    }
    return {};
  }

  Applied operator()(Op::RemoveNode& op) {
    Page* page = scene_.pages.find(op.page);
    if (!page) return refuse(SceneError::PageNotFound{op.page});
    auto removed = page->nodes.remove(op.id);
    if (!removed) return refuse(SceneError::NodeNotFound{op.page, op.id});
    op.prev_node = std::move(removed->value);
    op.prev_index = removed->index;
    return {};
  }

  Applied operator()(Op::UpdateNode& op) {
    // A missing page is reported as the node not being found in it.
    Page* page = scene_.pages.find(op.page);
    Node* node = page ? page->nodes.find(op.id) : nullptr;
    if (!node) return refuse(SceneError::NodeNotFound{op.page, op.id});
    if (op.patch.data && kind_tag(*op.patch.data) != kind_tag(node->kind))
      return refuse(SceneError::NodeKindMismatch{kind_tag(*op.patch.data), kind_tag(node->kind)});
    op.prev = merge_patch(op.patch, *node);
    return {};
  }

  Applied operator()(Op::ReorderNodes& op) {
    Page* page = scene_.pages.find(op.page);
    if (!page) return refuse(SceneError::PageNotFound{op.page});
    std::vector<NodeId> before = page->nodes.keys();
    if (!page->nodes.reorder(op.order)) return refuse(SceneError::ReorderSetMismatch{});
    op.prev_order = std::move(before);
    return {};
  }

  // Stops at the first refused operation; those before it stay applied.
  // The error carries the refused operation's place in `batch_path`.
  Applied operator()(Op::Batch& op) {
    for (std::size_t i = 0; i < op.ops.size(); ++i) {
      if (auto ok = apply(op.ops[i]); !ok) {
        ok.error().batch_path.insert(ok.error().batch_path.begin(), i);
        return ok;
      }
    }
    return {};
  }

 private:
  Scene& scene_;
  bool checked_;
};

}  // namespace

std::expected<void, SceneError> Scene::apply(Op& op, ApplyMode mode) { return Applier(*this, mode).apply(op); }

}  // namespace velumi::core
