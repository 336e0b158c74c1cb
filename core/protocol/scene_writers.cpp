/*
 * Turns a scene into JSON text in a single walk from the snapshot down to colours and ids, without
 * building a tree first. The functions share one writer, and each puts out exactly one complete
 * value. Inside an object the caller must therefore write the key first and then call the function
 * for its value. The order of the statements is the order of the members in the text. Key names
 * have to match those in the schemas and the readers.
 */
#include "core/protocol/scene_writers.h"

#include <variant>

namespace velumi::core::protocol {

namespace {

// The key has already been written when this is called, so one value must follow in either case;
// skipping an empty optional would leave a key with no value. `write` runs only when there is a
// value and must itself write exactly one.
template <class T, class F>
void optional_or_null(json::Writer& w, const std::optional<T>& value, F&& write) {
  if (value)
    write(*value);
  else
    w.null();
}

// An empty string counts as present and is written as "", not as null, so "set to nothing" and
// "unset" stay apart.
void optional_string(json::Writer& w, const std::optional<std::string>& value) {
  optional_or_null(w, value, [&](const std::string& s) { w.string(s); });
}

void optional_f32(json::Writer& w, const std::optional<float>& value) {
  optional_or_null(w, value, [&](float v) { w.f32(v); });
}

void optional_direction(json::Writer& w, const std::optional<TextDirection>& value) {
  optional_or_null(w, value, [&](TextDirection d) { w.string(text_of(d)); });
}

}  // namespace

// Creates the writer that everything below it uses. With epoch 7 the added text starts
// {"epoch":7,"scene":{"project":{ and goes on from there.
void serialize_scene_snapshot(std::string& out, std::uint64_t epoch, const Scene& scene) {
  json::Writer w(out);
  w.begin_object();
  w.key("epoch").u64(epoch);
  w.key("scene");
  serialize_scene_fields(w, scene);
  w.end_object();
}

// Has the same two members as the Scene schema. It takes a writer and not a string, so it can fill
// in a value inside an object that is already open.
void serialize_scene_fields(json::Writer& w, const Scene& scene) {
  w.begin_object();
  w.key("project");
  write_project_meta(w, scene.project);
  w.key("pages");
  serialize_page_map(w, scene.pages);
  w.end_object();
}

// The loop follows the map's own order, which is how page order reaches the client. A scene
// without pages gives {}.
void serialize_page_map(json::Writer& w, const OrderedMap<PageId, Page>& pages) {
  w.begin_object();
  for (const auto& [id, page] : pages) {
    w.key(id.to_string());
    write_page(w, page);
  }
  w.end_object();
}

// Nodes must go out in map order: the first is the bottom of the stack, and `read_node_map`
// rebuilds the stacking from the order it meets. Sorting here would restack the page.
void serialize_node_map(json::Writer& w, const OrderedMap<NodeId, Node>& nodes) {
  w.begin_object();
  for (const auto& [id, node] : nodes) {
    w.key(id.to_string());
    write_node(w, node);
  }
  w.end_object();
}

// The rotation is written even when it is zero. Used for node placement and for a text block's
// sprite.
void serialize_transform(json::Writer& w, const Transform& t) {
  w.begin_object();
  w.key("x").f32(t.x);
  w.key("y").f32(t.y);
  w.key("width").f32(t.width);
  w.key("height").f32(t.height);
  w.key("rotationDeg").f32(t.rotation_deg);
  w.end_object();
}

void write_project_meta(json::Writer& w, const ProjectMeta& meta) {
  w.begin_object();
  w.key("name").string(meta.name);
  w.key("createdAt");
  write_date_time(w, meta.created_at);
  w.key("updatedAt");
  write_date_time(w, meta.updated_at);
  w.key("style");
  write_project_style(w, meta.style);
  w.end_object();
}

void write_project_style(json::Writer& w, const ProjectStyle& style) {
  w.begin_object();
  w.key("defaultFont");
  optional_string(w, style.default_font);
  w.end_object();
}

// The id is repeated inside the page although the page map already uses it as key, so a page
// written alone still carries its identity.
void write_page(json::Writer& w, const Page& page) {
  w.begin_object();
  w.key("id");
  write_page_id(w, page.id);
  w.key("name").string(page.name);
  w.key("width").u64(page.width);
  w.key("height").u64(page.height);
  w.key("nodes");
  serialize_node_map(w, page.nodes);
  w.end_object();
}

void write_node(json::Writer& w, const Node& node) {
  w.begin_object();
  w.key("id");
  write_node_id(w, node.id);
  w.key("transform");
  serialize_transform(w, node.transform);
  w.key("visible").boolean(node.visible);
  w.key("kind");
  write_node_kind(w, node.kind);
  w.end_object();
}

// Writes an object with a single member. Key and payload both come from the same variant, so the
// tag cannot disagree with the data under it.
void write_node_kind(json::Writer& w, const NodeKind& kind) {
  w.begin_object();
  w.key(text_of(kind_tag(kind)));
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        // `if constexpr` is needed because the visitor is compiled once per alternative, and a
        // plain `if` would have to compile all three calls for each type. The final `else` takes
        // whatever is left, so a new alternative needs its own branch before it or it is handed to
        // `write_mask_data`.
        if constexpr (std::is_same_v<T, ImageData>)
          write_image_data(w, data);
        else if constexpr (std::is_same_v<T, TextData>)
          write_text_data(w, data);
        else
          write_mask_data(w, data);
      },
      kind);
  w.end_object();
}

// Only the reference text of the blob is written, not the image's bytes. `name` is null when
// unset.
void write_image_data(json::Writer& w, const ImageData& data) {
  w.begin_object();
  w.key("role").string(text_of(data.role));
  w.key("blob").string(data.blob.str());
  w.key("opacity").f32(data.opacity);
  w.key("naturalWidth").u64(data.natural_width);
  w.key("naturalHeight").u64(data.natural_height);
  w.key("name");
  optional_string(w, data.name);
  w.end_object();
}

void write_mask_data(json::Writer& w, const MaskData& data) {
  w.begin_object();
  w.key("role").string(text_of(data.role));
  w.key("blob").string(data.blob.str());
  w.end_object();
}

// The fifteen members follow the order of the `Field` enum in the text data reader. Thirteen can
// be null, and that reader takes null back as an empty optional, so an unset value survives a
// round trip. `confidence` and `lockLayoutBox` have no unset state and are written directly.
void write_text_data(json::Writer& w, const TextData& d) {
  w.begin_object();
  w.key("confidence").f32(d.confidence);
  w.key("sourceLang");
  optional_string(w, d.source_lang);
  w.key("sourceDirection");
  optional_direction(w, d.source_direction);
  w.key("renderedDirection");
  optional_direction(w, d.rendered_direction);
  w.key("linePolygons");
  optional_or_null(w, d.line_polygons, [&](const auto& p) { write_line_polygons(w, p); });
  w.key("rotationDeg");
  optional_f32(w, d.rotation_deg);
  w.key("detectedFontSizePx");
  optional_f32(w, d.detected_font_size_px);
  w.key("detector");
  optional_string(w, d.detector);
  w.key("text");
  optional_string(w, d.text);
  w.key("translation");
  optional_string(w, d.translation);
  w.key("style");
  optional_or_null(w, d.style, [&](const TextStyle& s) { write_text_style(w, s); });
  w.key("fontPrediction");
  optional_or_null(w, d.font_prediction, [&](const FontPrediction& p) { write_font_prediction(w, p); });
  w.key("sprite");
  optional_or_null(w, d.sprite, [&](const BlobRef& b) { w.string(b.str()); });
  w.key("spriteTransform");
  optional_or_null(w, d.sprite_transform, [&](const Transform& t) { serialize_transform(w, t); });
  w.key("lockLayoutBox").boolean(d.lock_layout_box);
  w.end_object();
}

// Font families keep their order, and an empty list is written as []. An unset effect, stroke or
// alignment becomes null and not an object of defaults.
void write_text_style(json::Writer& w, const TextStyle& s) {
  w.begin_object();
  w.key("fontFamilies").begin_array();
  for (const auto& family : s.font_families) w.string(family);
  w.end_array();
  w.key("fontSize");
  optional_f32(w, s.font_size);
  w.key("color");
  write_rgba(w, s.color);
  w.key("effect");
  optional_or_null(w, s.effect, [&](const TextShaderEffect& e) { write_text_shader_effect(w, e); });
  w.key("stroke");
  optional_or_null(w, s.stroke, [&](const TextStrokeStyle& st) { write_text_stroke_style(w, st); });
  w.key("textAlign");
  optional_or_null(w, s.text_align, [&](TextAlign a) { w.string(text_of(a)); });
  w.end_object();
}

void write_text_shader_effect(json::Writer& w, const TextShaderEffect& effect) {
  w.begin_object();
  w.key("italic").boolean(effect.italic);
  w.key("bold").boolean(effect.bold);
  w.end_object();
}

// A stroke that is switched off still writes its colour and width, so those settings are kept
// while `enabled` is false.
void write_text_stroke_style(json::Writer& w, const TextStrokeStyle& stroke) {
  w.begin_object();
  w.key("enabled").boolean(stroke.enabled);
  w.key("color");
  write_rgba(w, stroke.color);
  w.key("widthPx");
  optional_f32(w, stroke.width_px);
  w.end_object();
}

// The entries of both lists are written in place, with no functions of their own. Their keys must
// match the TopFont and NamedFontPrediction schemas.
void write_font_prediction(json::Writer& w, const FontPrediction& p) {
  w.begin_object();
  w.key("topFonts").begin_array();
  for (const auto& top : p.top_fonts) {
    w.begin_object();
    w.key("index").u64(top.index);
    w.key("score").f32(top.score);
    w.end_object();
  }
  w.end_array();
  w.key("namedFonts").begin_array();
  for (const auto& named : p.named_fonts) {
    w.begin_object();
    w.key("index").u64(named.index);
    w.key("name").string(named.name);
    w.key("language");
    optional_string(w, named.language);
    w.key("probability").f32(named.probability);
    w.key("serif").boolean(named.serif);
    w.end_object();
  }
  w.end_array();
  w.key("direction").string(text_of(p.direction));
  w.key("textColor");
  write_rgb(w, p.text_color);
  w.key("strokeColor");
  write_rgb(w, p.stroke_color);
  w.key("fontSizePx").f32(p.font_size_px);
  w.key("strokeWidthPx").f32(p.stroke_width_px);
  w.key("lineHeight").f32(p.line_height);
  w.key("angleDeg").f32(p.angle_deg);
  w.end_object();
}

// Gives three levels of arrays: the list, each polygon, each point. One quadrilateral becomes an
// outer array with one element, which holds four pairs of first and second coordinate.
void write_line_polygons(json::Writer& w, const std::vector<LinePolygon>& polygons) {
  w.begin_array();
  for (const auto& polygon : polygons) {
    w.begin_array();
    for (const auto& point : polygon) w.begin_array().f32(point[0]).f32(point[1]).end_array();
    w.end_array();
  }
  w.end_array();
}

// Channels are written as plain numbers, so the result is an array of four such as [255,128,0,255]
// and not a hex string.
void write_rgba(json::Writer& w, const Rgba& color) {
  w.begin_array();
  for (auto channel : color) w.u64(channel);
  w.end_array();
}

// The same form with three channels, as font predictions carry no fourth.
void write_rgb(json::Writer& w, const Rgb& color) {
  w.begin_array();
  for (auto channel : color) w.u64(channel);
  w.end_array();
}

// Uses the same `to_string` as the map keys, so an id reads the same in both places.
void write_page_id(json::Writer& w, const PageId& id) { w.string(id.to_string()); }
void write_node_id(json::Writer& w, const NodeId& id) { w.string(id.to_string()); }
void write_date_time(json::Writer& w, const DateTime& t) { w.string(t.to_rfc3339()); }

}  // namespace velumi::core::protocol
