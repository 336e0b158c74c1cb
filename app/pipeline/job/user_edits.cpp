#include "app/pipeline/job/user_edits.h"

#include <optional>
#include <algorithm>
#include <utility>
#include <variant>

namespace velumi::app::pipeline {
namespace {

// Whether the unit's value of a member would overwrite a change made since
// the snapshot: the member moved (`before` != `now`) and the unit's value
// is not what it moved to. Absent members overwrite nothing.
template <class T>
bool overwrites(const std::optional<T>& member, const T& before, const T& now) {
  return member && before != now && *member != now;
}

template <class T>
bool overwrites(const core::Clearable<T>& member, const std::optional<T>& before, const std::optional<T>& now) {
  return member.is_present() && before != now && member.inner() != now;
}

template <class T>
void leave_out(std::optional<T>& member) {
  member.reset();
}

template <class T>
void leave_out(core::Clearable<T>& member) {
  member = core::Clearable<T>();
}

// Leaves out one member when it would overwrite a change; true if it did.
template <class Member, class Value>
bool keep_member(Member& member, const Value& before, const Value& now) {
  if (!overwrites(member, before, now)) return false;
  leave_out(member);
  return true;
}

// What the renderer reads of a block to draw its sprite.
bool render_inputs_changed(const core::Node& before, const core::Node& now) {
  const auto& a = std::get<core::TextData>(before.kind);
  const auto& b = std::get<core::TextData>(now.kind);
  return before.transform != now.transform || a.translation != b.translation || a.style != b.style ||
         a.font_prediction != b.font_prediction || a.lock_layout_box != b.lock_layout_box ||
         a.source_direction != b.source_direction;
}

// True when a member was left out.
bool keep_text_edits(core::TextDataPatch& patch, const core::Node& before_node, const core::Node& now_node) {
  const auto& before = std::get<core::TextData>(before_node.kind);
  const auto& now = std::get<core::TextData>(now_node.kind);
  bool kept = false;
  kept |= keep_member(patch.confidence, before.confidence, now.confidence);
  kept |= keep_member(patch.source_lang, before.source_lang, now.source_lang);
  kept |= keep_member(patch.source_direction, before.source_direction, now.source_direction);
  kept |= keep_member(patch.line_polygons, before.line_polygons, now.line_polygons);
  kept |= keep_member(patch.rotation_deg, before.rotation_deg, now.rotation_deg);
  kept |= keep_member(patch.detected_font_size_px, before.detected_font_size_px, now.detected_font_size_px);
  kept |= keep_member(patch.detector, before.detector, now.detector);
  kept |= keep_member(patch.text, before.text, now.text);
  kept |= keep_member(patch.translation, before.translation, now.translation);
  kept |= keep_member(patch.style, before.style, now.style);
  kept |= keep_member(patch.font_prediction, before.font_prediction, now.font_prediction);
  kept |= keep_member(patch.lock_layout_box, before.lock_layout_box, now.lock_layout_box);

  // The sprite, where it sits and which way it reads are one drawing.
  const bool draws = patch.sprite.is_present() || patch.sprite_transform.is_present() ||
                     patch.rendered_direction.is_present();
  if (draws && (overwrites(patch.sprite, before.sprite, now.sprite) ||
                overwrites(patch.sprite_transform, before.sprite_transform, now.sprite_transform) ||
                overwrites(patch.rendered_direction, before.rendered_direction, now.rendered_direction) ||
                render_inputs_changed(before_node, now_node))) {
    leave_out(patch.sprite);
    leave_out(patch.sprite_transform);
    leave_out(patch.rendered_direction);
    kept = true;
  }
  return kept;
}

void keep_image_edits(core::ImageDataPatch& patch, const core::ImageData& before, const core::ImageData& now) {
  // The pixels and their size go together.
  if (overwrites(patch.blob, before.blob, now.blob) ||
      overwrites(patch.natural_width, before.natural_width, now.natural_width) ||
      overwrites(patch.natural_height, before.natural_height, now.natural_height)) {
    leave_out(patch.blob);
    leave_out(patch.natural_width);
    leave_out(patch.natural_height);
  }
  keep_member(patch.opacity, before.opacity, now.opacity);
  keep_member(patch.name, before.name, now.name);
}

bool sets_nothing(const core::NodePatch& patch) {
  if (patch.transform || patch.visible) return false;
  if (!patch.data) return true;
  return std::visit(
      [](const auto& data) { return data == std::remove_cvref_t<decltype(data)>{}; }, *patch.data);
}

class EditKeeper {
 public:
  EditKeeper(const core::Scene& snapshot, const core::Scene& current, const core::PageId& page)
      : snapshot_(snapshot), current_(current), page_(page) {}

  KeptEdits run(std::vector<core::Op>& ops) {
    if (current_.page(page_) == nullptr) {
      ops.clear();
      return KeptEdits{.edited_blocks = {}, .deleted_nodes = 0, .page_gone = true};
    }
    trim(ops);
    return KeptEdits{.edited_blocks = std::move(edited_), .deleted_nodes = deleted_, .page_gone = false};
  }

 private:
  static const core::Node* find(const core::Scene& scene, const core::PageId& page, const core::NodeId& id) {
    const core::Page* found = scene.page(page);
    return found ? found->nodes.find(id) : nullptr;
  }

  // Whether the node was there for the unit and is gone now.
  bool deleted_since(const core::PageId& page, const core::NodeId& id) const {
    return find(snapshot_, page, id) != nullptr && find(current_, page, id) == nullptr;
  }

  void trim(std::vector<core::Op>& ops) {
    std::erase_if(ops, [this](core::Op& op) { return !keep(op); });
  }

  // False: drop the operation.
  bool keep(core::Op& op) {
    if (auto* batch = op.get_if<core::Op::Batch>()) {
      trim(batch->ops);
      return true;
    }
    if (const auto* removal = op.get_if<core::Op::RemoveNode>()) {
      if (!deleted_since(removal->page, removal->id)) return true;
      ++deleted_;
      return false;
    }
    auto* update = op.get_if<core::Op::UpdateNode>();
    if (!update) return true;
    if (deleted_since(update->page, update->id)) {
      ++deleted_;
      return false;
    }
    const core::Node* before = find(snapshot_, update->page, update->id);
    const core::Node* now = find(current_, update->page, update->id);
    // A node of this batch's own, or one the unit never saw: as it is.
    if (!before || !now || before->kind.index() != now->kind.index()) return true;
    keep_node_edits(update->id, update->patch, *before, *now);
    return !sets_nothing(update->patch);
  }

  void keep_node_edits(const core::NodeId& id, core::NodePatch& patch, const core::Node& before,
                       const core::Node& now) {
    bool kept = keep_member(patch.transform, before.transform, now.transform);
    kept |= keep_member(patch.visible, before.visible, now.visible);
    if (patch.data && kind_tag(*patch.data) == kind_tag(now.kind)) {
      if (auto* text = std::get_if<core::TextDataPatch>(&*patch.data)) {
        kept |= keep_text_edits(*text, before, now);
      } else if (auto* image = std::get_if<core::ImageDataPatch>(&*patch.data)) {
        keep_image_edits(*image, std::get<core::ImageData>(before.kind), std::get<core::ImageData>(now.kind));
      } else if (auto* mask = std::get_if<core::MaskDataPatch>(&*patch.data)) {
        keep_member(mask->blob, std::get<core::MaskData>(before.kind).blob, std::get<core::MaskData>(now.kind).blob);
      }
    }
    // Only text nodes are the user's blocks; a layer's kept change is not one.
    if (kept && kind_tag(now.kind) == core::NodeKindTag::text && std::ranges::find(edited_, id) == edited_.end())
      edited_.push_back(id);
  }

  const core::Scene& snapshot_;
  const core::Scene& current_;
  const core::PageId& page_;
  std::vector<core::NodeId> edited_;
  std::uint32_t deleted_ = 0;
};

}  // namespace

KeptEdits keep_user_edits(const core::Scene& snapshot, const core::Scene& current, const core::PageId& page,
                          std::vector<core::Op>& ops) {
  return EditKeeper(snapshot, current, page).run(ops);
}

}  // namespace velumi::app::pipeline
