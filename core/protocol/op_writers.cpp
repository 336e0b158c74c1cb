/*
 * Writes document operations and their patches as JSON text through a json::Writer. write_op opens
 * the tag object and picks the write_payload overload for the active variant; that overload calls
 * the record and patch writers, and a batch comes back to write_op for each inner operation. The
 * patch records send their members through one of the two `member` helpers, which decide whether a
 * key appears at all. Each key has to be followed at once by its value. has_cleared_member writes
 * nothing: it tells whether an operation holds a state that its JSON form would lose.
 */
#include "core/protocol/op_writers.h"

#include <variant>

#include "core/protocol/op_readers.h"
#include "core/protocol/scene_writers.h"

namespace velumi::core::protocol {

namespace {

// For members with two states. The test is on presence, not on the value, so false, 0 and an empty
// string are still written. The key comes after the test because a key without a value would break
// the object.
template <class T, class F>
void member(json::Writer& w, std::string_view name, const std::optional<T>& value, F&& write) {
  if (!value) return;
  w.key(name);
  write(*value);
}

// For members with three states: absent writes nothing, cleared writes the key with null, and a
// value goes to the callback. value() is reached only once the other two states are ruled out.
template <class T, class F>
void member(json::Writer& w, std::string_view name, const Clearable<T>& value, F&& write) {
  if (value.is_absent()) return;
  w.key(name);
  if (value.is_cleared())
    w.null();
  else
    write(value.value());
}

// The returned lambda holds the writer by reference, so it must not outlive `w`; the callers below
// use it up within one call of `member`. The same goes for the four factories that follow.
auto string_writer(json::Writer& w) {
  return [&w](const std::string& s) { w.string(s); };
}
auto f32_writer(json::Writer& w) {
  return [&w](float v) { w.f32(v); };
}
auto u32_writer(json::Writer& w) {
  return [&w](std::uint32_t v) { w.u64(v); };
}
auto blob_writer(json::Writer& w) {
  return [&w](const BlobRef& b) { w.string(b.str()); };
}
auto direction_writer(json::Writer& w) {
  return [&w](TextDirection d) { w.string(text_of(d)); };
}

// Keeps the order of the ids, since their positions are what a reorder operation conveys; no ids
// give [].
template <class Id>
void write_ids(json::Writer& w, const std::vector<Id>& ids) {
  w.begin_array();
  for (const auto& id : ids) w.string(id.to_string());
  w.end_array();
}

// prev is written even when it is empty: a rename with nothing in prev gives
// {"patch":{"name":"A"},"prev":{}}.
void write_payload(json::Writer& w, const Op::UpdateProjectMeta& op) {
  w.key("patch");
  write_project_meta_patch(w, op.patch);
  w.key("prev");
  write_project_meta_patch(w, op.prev);
}
void write_payload(json::Writer& w, const Op::AddPage& op) {
  w.key("page");
  write_page(w, op.page);
  w.key("at").u64(op.at);
}
void write_payload(json::Writer& w, const Op::RemovePage& op) {
  w.key("id");
  write_page_id(w, op.id);
  w.key("prev_page");
  write_page(w, op.prev_page);
  w.key("prev_index").u64(op.prev_index);
}
void write_payload(json::Writer& w, const Op::UpdatePage& op) {
  w.key("id");
  write_page_id(w, op.id);
  w.key("patch");
  write_page_patch(w, op.patch);
  w.key("prev");
  write_page_patch(w, op.prev);
}
void write_payload(json::Writer& w, const Op::ReorderPages& op) {
  w.key("order");
  write_ids(w, op.order);
  w.key("prev_order");
  write_ids(w, op.prev_order);
}
void write_payload(json::Writer& w, const Op::AddNode& op) {
  w.key("page");
  write_page_id(w, op.page);
  w.key("node");
  write_node(w, op.node);
  w.key("at").u64(op.at);
}
void write_payload(json::Writer& w, const Op::RemoveNode& op) {
  w.key("page");
  write_page_id(w, op.page);
  w.key("id");
  write_node_id(w, op.id);
  w.key("prev_node");
  write_node(w, op.prev_node);
  w.key("prev_index").u64(op.prev_index);
}
void write_payload(json::Writer& w, const Op::UpdateNode& op) {
  w.key("page");
  write_page_id(w, op.page);
  w.key("id");
  write_node_id(w, op.id);
  w.key("patch");
  write_node_patch(w, op.patch);
  w.key("prev");
  write_node_patch(w, op.prev);
}
void write_payload(json::Writer& w, const Op::ReorderNodes& op) {
  w.key("page");
  write_page_id(w, op.page);
  w.key("order");
  write_ids(w, op.order);
  w.key("prev_order");
  write_ids(w, op.prev_order);
}
// Inner operations go through write_op, so each carries its own tag, and the recursion goes as
// deep as the batches nest. An empty batch labelled x gives {"ops":[],"label":"x"}.
void write_payload(json::Writer& w, const Op::Batch& op) {
  w.key("ops").begin_array();
  for (const Op& inner : op.ops) write_op(w, inner);
  w.end_array();
  w.key("label").string(op.label);
}

// The members are listed by hand, so a new clearable member has to be added here or
// has_cleared_member will miss it. confidence and lock_layout_box are not tested.
bool cleared_in(const TextDataPatch& p) {
  return p.source_lang.is_cleared() || p.source_direction.is_cleared() || p.rendered_direction.is_cleared() ||
         p.line_polygons.is_cleared() || p.rotation_deg.is_cleared() || p.detected_font_size_px.is_cleared() ||
         p.detector.is_cleared() || p.text.is_cleared() || p.translation.is_cleared() || p.style.is_cleared() ||
         p.font_prediction.is_cleared() || p.sprite.is_cleared() || p.sprite_transform.is_cleared();
}

// The image name is the one image member tested, and a mask patch or a patch without data answers
// false.
bool cleared_in(const NodePatch& p) {
  if (!p.data) return false;
  if (auto* text = std::get_if<TextDataPatch>(&*p.data)) return cleared_in(*text);
  if (auto* image = std::get_if<ImageDataPatch>(&*p.data)) return image->name.is_cleared();
  return false;
}

}  // namespace

// The tag is looked up by variant index, so op_tags must stay in the order of Op::Variant;
// otherwise a payload would go out under another operation's name. The two begin_object calls open
// the tag object and the payload inside it.
void write_op(json::Writer& w, const Op& op) {
  w.begin_object();
  w.key(op_tags[op.index()]);
  w.begin_object();
  std::visit([&](const auto& payload) { write_payload(w, payload); }, op.value);
  w.end_object();
  w.end_object();
}

std::string op_to_json(const Op& op) {
  std::string out;
  json::Writer w(out);
  write_op(w, op);
  return out;
}

void write_project_meta_patch(json::Writer& w, const ProjectMetaPatch& p) {
  w.begin_object();
  member(w, "name", p.name, string_writer(w));
  member(w, "style", p.style, [&](const ProjectStyle& s) { write_project_style(w, s); });
  member(w, "updatedAt", p.updated_at, [&](const DateTime& t) { write_date_time(w, t); });
  w.end_object();
}

void write_page_patch(json::Writer& w, const PagePatch& p) {
  w.begin_object();
  member(w, "name", p.name, string_writer(w));
  member(w, "width", p.width, u32_writer(w));
  member(w, "height", p.height, u32_writer(w));
  w.end_object();
}

// A patch with no member set still becomes an object, {}, because the operation's key is already
// written and needs a value.
void write_node_patch(json::Writer& w, const NodePatch& p) {
  w.begin_object();
  member(w, "transform", p.transform, [&](const Transform& t) { serialize_transform(w, t); });
  member(w, "visible", p.visible, [&](bool v) { w.boolean(v); });
  member(w, "data", p.data, [&](const NodeDataPatch& d) { write_node_data_patch(w, d); });
  w.end_object();
}

void write_node_data_patch(json::Writer& w, const NodeDataPatch& patch) {
  w.begin_object();
  w.key(text_of(kind_tag(patch)));
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        // The last branch takes whatever is neither text nor image, which is the mask; a new
        // alternative needs a branch of its own.
        if constexpr (std::is_same_v<T, TextDataPatch>)
          write_text_data_patch(w, data);
        else if constexpr (std::is_same_v<T, ImageDataPatch>)
          write_image_data_patch(w, data);
        else
          write_mask_data_patch(w, data);
      },
      patch);
  w.end_object();
}

// These keys have to stay equal to the ones in Described<TextDataPatch>.
void write_text_data_patch(json::Writer& w, const TextDataPatch& p) {
  w.begin_object();
  member(w, "confidence", p.confidence, f32_writer(w));
  member(w, "sourceLang", p.source_lang, string_writer(w));
  member(w, "sourceDirection", p.source_direction, direction_writer(w));
  member(w, "renderedDirection", p.rendered_direction, direction_writer(w));
  member(w, "linePolygons", p.line_polygons, [&](const auto& polygons) { write_line_polygons(w, polygons); });
  member(w, "rotationDeg", p.rotation_deg, f32_writer(w));
  member(w, "detectedFontSizePx", p.detected_font_size_px, f32_writer(w));
  member(w, "detector", p.detector, string_writer(w));
  member(w, "text", p.text, string_writer(w));
  member(w, "translation", p.translation, string_writer(w));
  member(w, "style", p.style, [&](const TextStyle& s) { write_text_style(w, s); });
  member(w, "fontPrediction", p.font_prediction, [&](const FontPrediction& f) { write_font_prediction(w, f); });
  member(w, "sprite", p.sprite, blob_writer(w));
  member(w, "spriteTransform", p.sprite_transform, [&](const Transform& t) { serialize_transform(w, t); });
  member(w, "lockLayoutBox", p.lock_layout_box, [&](bool v) { w.boolean(v); });
  w.end_object();
}

void write_image_data_patch(json::Writer& w, const ImageDataPatch& p) {
  w.begin_object();
  member(w, "blob", p.blob, blob_writer(w));
  member(w, "opacity", p.opacity, f32_writer(w));
  member(w, "name", p.name, string_writer(w));
  member(w, "naturalWidth", p.natural_width, u32_writer(w));
  member(w, "naturalHeight", p.natural_height, u32_writer(w));
  w.end_object();
}

void write_mask_data_patch(json::Writer& w, const MaskDataPatch& p) {
  w.begin_object();
  member(w, "blob", p.blob, blob_writer(w));
  w.end_object();
}

// Both patches of an update count, because write_op writes both. A batch is searched in depth and
// the search stops at the first hit; an empty batch and the other kinds of operation answer false.
bool has_cleared_member(const Op& op) {
  if (auto* update = op.get_if<Op::UpdateNode>()) return cleared_in(update->patch) || cleared_in(update->prev);
  if (auto* batch = op.get_if<Op::Batch>()) {
    for (const Op& inner : batch->ops)
      if (has_cleared_member(inner)) return true;
  }
  return false;
}

}  // namespace velumi::core::protocol
