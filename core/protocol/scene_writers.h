#pragma once
// The scene as the API writes it ("/scene.json"): the snapshot with its
// epoch, the project metadata, pages keyed by id in page order, nodes keyed
// by id in stacking order with their tagged payload, and the text records
// inside. Compact JSON, members in a fixed order, every member written (an
// absent value as null), 32-bit floats in their shortest text, non-finite
// floats as null. Written in one pass into the caller's buffer:
//
//   std::string body;
//   protocol::serialize_scene_snapshot(body, epoch, scene);
//
// The page and node forms are also the forms the readers take back.

#include <cstdint>
#include <string>

#include "base/json/writer.h"
#include "core/scene/scene.h"
#include "core/text/font_prediction.h"
#include "core/text/text_data.h"
#include "core/text/text_style.h"

namespace velumi::core::protocol {

// {"epoch":…,"scene":{…}} appended to `out`.
void serialize_scene_snapshot(std::string& out, std::uint64_t epoch, const Scene& scene);

// The member "scene": {"project":…,"pages":…}.
void serialize_scene_fields(json::Writer& w, const Scene& scene);
// The "pages" object: page id to page, in page order.
void serialize_page_map(json::Writer& w, const OrderedMap<PageId, Page>& pages);
// The "nodes" object of one page: node id to node, in stacking order.
void serialize_node_map(json::Writer& w, const OrderedMap<NodeId, Node>& nodes);
void serialize_transform(json::Writer& w, const Transform& t);

void write_project_meta(json::Writer& w, const ProjectMeta& meta);
void write_project_style(json::Writer& w, const ProjectStyle& style);
void write_page(json::Writer& w, const Page& page);
void write_node(json::Writer& w, const Node& node);
// The node kind: {"image"|"text"|"mask": payload}.
void write_node_kind(json::Writer& w, const NodeKind& kind);
void write_image_data(json::Writer& w, const ImageData& data);
void write_mask_data(json::Writer& w, const MaskData& data);
void write_text_data(json::Writer& w, const TextData& data);
void write_text_style(json::Writer& w, const TextStyle& style);
void write_text_shader_effect(json::Writer& w, const TextShaderEffect& effect);
void write_text_stroke_style(json::Writer& w, const TextStrokeStyle& stroke);
void write_font_prediction(json::Writer& w, const FontPrediction& prediction);
void write_line_polygons(json::Writer& w, const std::vector<LinePolygon>& polygons);
void write_rgba(json::Writer& w, const Rgba& color);
void write_rgb(json::Writer& w, const Rgb& color);

// Values that stand alone: the id text, the date-time text, the enum names.
void write_page_id(json::Writer& w, const PageId& id);
void write_node_id(json::Writer& w, const NodeId& id);
void write_date_time(json::Writer& w, const DateTime& t);

}  // namespace velumi::core::protocol
