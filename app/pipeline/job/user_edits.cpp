#include "app/pipeline/job/user_edits.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "app/pipeline/job/same_value.h"

namespace velumi::app::pipeline {
namespace {

// Whether the unit's value of a member would overwrite a change made since
// the baseline: the member moved (`before` is not `now`) and the unit's
// value is not what it moved to. Absent members overwrite nothing.
template <class T>
bool overwrites(const std::optional<T>& member, const T& before, const T& now) {
  return member && !same_value(before, now) && !same_value(*member, now);
}

template <class T>
bool overwrites(const core::Clearable<T>& member, const std::optional<T>& before, const std::optional<T>& now) {
  return member.is_present() && !same_value(before, now) && !same_value(member.inner(), now);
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

// What the renderer read of a block to draw its sprite changed since it read it.
bool render_inputs_changed(const core::Node& seen, const core::Node& now) {
  const auto& a = std::get<core::TextData>(seen.kind);
  const auto& b = std::get<core::TextData>(now.kind);
  return !same_value(seen.transform, now.transform) || a.translation != b.translation ||
         !same_value(a.style, b.style) || !same_value(a.font_prediction, b.font_prediction) ||
         a.lock_layout_box != b.lock_layout_box || a.source_direction != b.source_direction;
}

// A node's three values: in the job's baseline, in the unit's snapshot, now.
struct NodeViews {
  const core::Node& before;
  const core::Node* seen;  // null: the unit did not see it
  const core::Node& now;
};

// True when a member was left out.
bool keep_text_edits(core::TextDataPatch& patch, const NodeViews& node) {
  const auto& before = std::get<core::TextData>(node.before.kind);
  const auto& now = std::get<core::TextData>(node.now.kind);
  const core::TextData* seen = node.seen ? &std::get<core::TextData>(node.seen->kind) : nullptr;
  // The source the unit's translation was made from: its own recognition
  // when it set one, else the source it saw.
  const std::optional<std::string> translated_from =
      patch.text.is_present() ? patch.text.inner() : seen ? seen->text : now.text;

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

  // A translation of a source the block no longer has would read as the
  // translation of the source it has.
  const std::optional<std::string>& source_after = patch.text.is_present() ? patch.text.inner() : now.text;
  if (patch.translation.has_value() && translated_from != source_after && patch.translation.inner() != now.translation) {
    leave_out(patch.translation);
    kept = true;
  }

  // The sprite, where it sits and which way it reads are one drawing. It
  // is drawn from the block as the unit saw it, so only a drawing made
  // after that (the render of an edit that came meanwhile) is newer.
  const core::TextData& drawn = seen ? *seen : before;
  const bool draws = patch.sprite.is_present() || patch.sprite_transform.is_present() ||
                     patch.rendered_direction.is_present();
  if (draws && (overwrites(patch.sprite, drawn.sprite, now.sprite) ||
                overwrites(patch.sprite_transform, drawn.sprite_transform, now.sprite_transform) ||
                overwrites(patch.rendered_direction, drawn.rendered_direction, now.rendered_direction) ||
                (node.seen && render_inputs_changed(*node.seen, node.now)))) {
    leave_out(patch.sprite);
    leave_out(patch.sprite_transform);
    leave_out(patch.rendered_direction);
    kept = true;
  }
  return kept;
}

void keep_image_edits(core::ImageDataPatch& patch, const NodeViews& node) {
  const auto& before = std::get<core::ImageData>(node.before.kind);
  const auto& now = std::get<core::ImageData>(node.now.kind);
  // The rendered page is drawn, as a sprite is, from the page the unit saw;
  // other layers' pixels are the user's to replace.
  const core::ImageData& drawn =
      node.seen && now.role == core::ImageRole::rendered ? std::get<core::ImageData>(node.seen->kind) : before;
  // The pixels and their size go together.
  if (overwrites(patch.blob, drawn.blob, now.blob) ||
      overwrites(patch.natural_width, drawn.natural_width, now.natural_width) ||
      overwrites(patch.natural_height, drawn.natural_height, now.natural_height)) {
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

const core::Node* find(const core::Scene& scene, const core::PageId& page, const core::NodeId& id) {
  const core::Page* found = scene.page(page);
  return found ? found->nodes.find(id) : nullptr;
}

// The order of a page's nodes as the unit's batch sees it (its snapshot
// with the batch's operations so far) and as it will be (the page now with
// what is left of them), for placing the nodes the batch adds.
class NodeOrders {
 public:
  NodeOrders(const core::Scene& snapshot, const core::Scene& current) : snapshot_(snapshot), current_(current) {}

  void removed(const core::PageId& page, const core::NodeId& id, bool from_current) {
    Orders& orders = of(page);
    std::erase(orders.seen, id);
    if (from_current) std::erase(orders.now, id);
  }

  // Moves `add` from its place in the unit's view to the same place in the
  // page now: right above the nearest node below it there that is still
  // there, or at the bottom.
  void place(core::Op::AddNode& add) {
    Orders& orders = of(add.page);
    const std::size_t seen_at = std::min<std::size_t>(add.at, orders.seen.size());
    std::size_t now_at = 0;
    for (std::size_t below = seen_at; below-- > 0;) {
      const auto found = std::ranges::find(orders.now, orders.seen[below]);
      if (found != orders.now.end()) {
        now_at = static_cast<std::size_t>(found - orders.now.begin()) + 1;
        break;
      }
    }
    orders.seen.insert(orders.seen.begin() + static_cast<std::ptrdiff_t>(seen_at), add.node.id);
    orders.now.insert(orders.now.begin() + static_cast<std::ptrdiff_t>(now_at), add.node.id);
    add.at = now_at;
  }

 private:
  struct Orders {
    std::vector<core::NodeId> seen;
    std::vector<core::NodeId> now;
  };

  static std::vector<core::NodeId> keys(const core::Scene& scene, const core::PageId& page) {
    const core::Page* found = scene.page(page);
    return found ? found->nodes.keys() : std::vector<core::NodeId>{};
  }

  Orders& of(const core::PageId& page) {
    auto found = pages_.find(page);
    if (found == pages_.end())
      found = pages_.emplace(page, Orders{.seen = keys(snapshot_, page), .now = keys(current_, page)}).first;
    return found->second;
  }

  const core::Scene& snapshot_;
  const core::Scene& current_;
  std::map<core::PageId, Orders> pages_;
};

class EditKeeper {
 public:
  EditKeeper(const core::Scene& since, const core::Scene& snapshot, const core::Scene& current,
             const core::PageId& page)
      : since_(since), snapshot_(snapshot), current_(current), page_(page), orders_(snapshot, current) {}

  KeptEdits run(std::vector<core::Op>& ops) {
    if (current_.page(page_) == nullptr) {
      ops.clear();
      return KeptEdits{.edited_blocks = {}, .deleted_nodes = 0, .page_gone = true};
    }
    trim(ops);
    return KeptEdits{.edited_blocks = std::move(edited_), .deleted_nodes = deleted_, .page_gone = false};
  }

 private:
  // The node as the job compares with it: from the baseline, else as the
  // unit saw it.
  const core::Node* before(const core::PageId& page, const core::NodeId& id) const {
    const core::Node* node = find(since_, page, id);
    return node ? node : find(snapshot_, page, id);
  }

  // Whether the node was there for the unit and is gone now.
  bool deleted_since(const core::PageId& page, const core::NodeId& id) const {
    return find(snapshot_, page, id) != nullptr && find(current_, page, id) == nullptr;
  }

  // In order: each operation's place depends on those before it.
  void trim(std::vector<core::Op>& ops) {
    std::vector<core::Op> left;
    left.reserve(ops.size());
    for (core::Op& op : ops)
      if (keep(op)) left.push_back(std::move(op));
    ops = std::move(left);
  }

  // False: drop the operation.
  bool keep(core::Op& op) {
    if (auto* batch = op.get_if<core::Op::Batch>()) {
      trim(batch->ops);
      return true;
    }
    if (auto* add = op.get_if<core::Op::AddNode>()) {
      orders_.place(*add);
      return true;
    }
    if (const auto* removal = op.get_if<core::Op::RemoveNode>()) {
      const bool deleted = deleted_since(removal->page, removal->id);
      orders_.removed(removal->page, removal->id, !deleted);
      if (!deleted) return true;
      ++deleted_;
      return false;
    }
    auto* update = op.get_if<core::Op::UpdateNode>();
    if (!update) return true;
    if (deleted_since(update->page, update->id)) {
      ++deleted_;
      return false;
    }
    const core::Node* was = before(update->page, update->id);
    const core::Node* now = find(current_, update->page, update->id);
    // A node of this batch's own, or one the job never saw: as it is.
    if (!was || !now || was->kind.index() != now->kind.index()) return true;
    const core::Node* seen = find(snapshot_, update->page, update->id);
    if (seen && seen->kind.index() != now->kind.index()) seen = nullptr;
    keep_node_edits(update->id, update->patch, NodeViews{.before = *was, .seen = seen, .now = *now});
    return !sets_nothing(update->patch);
  }

  void keep_node_edits(const core::NodeId& id, core::NodePatch& patch, const NodeViews& node) {
    bool kept = keep_member(patch.transform, node.before.transform, node.now.transform);
    kept |= keep_member(patch.visible, node.before.visible, node.now.visible);
    if (patch.data && kind_tag(*patch.data) == kind_tag(node.now.kind)) {
      if (auto* text = std::get_if<core::TextDataPatch>(&*patch.data)) {
        kept |= keep_text_edits(*text, node);
      } else if (auto* image = std::get_if<core::ImageDataPatch>(&*patch.data)) {
        keep_image_edits(*image, node);
      } else if (auto* mask = std::get_if<core::MaskDataPatch>(&*patch.data)) {
        keep_member(mask->blob, std::get<core::MaskData>(node.before.kind).blob,
                    std::get<core::MaskData>(node.now.kind).blob);
      }
    }
    // Only text nodes are the user's blocks; a layer's kept change is not one.
    if (kept && kind_tag(node.now.kind) == core::NodeKindTag::text && std::ranges::find(edited_, id) == edited_.end())
      edited_.push_back(id);
  }

  const core::Scene& since_;
  const core::Scene& snapshot_;
  const core::Scene& current_;
  const core::PageId& page_;
  NodeOrders orders_;
  std::vector<core::NodeId> edited_;
  std::uint32_t deleted_ = 0;
};

}  // namespace

KeptEdits keep_user_edits(const core::Scene& since, const core::Scene& snapshot, const core::Scene& current,
                          const core::PageId& page, std::vector<core::Op>& ops) {
  return EditKeeper(since, snapshot, current, page).run(ops);
}

}  // namespace velumi::app::pipeline
