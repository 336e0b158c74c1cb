/*
 * Describes the JSON shape of the scene and of the records inside it, from the project and its
 * pages down to text styles and font predictions. For each type, one function builds the shape and
 * its partner passes on the types that shape refers to by `ref`, so the two have to change
 * together. The shapes are written by hand and not derived from the structs. A renamed or added
 * member therefore needs the same change in the writers and readers. Optional members are those a
 * sender may leave off; the scene writers still write them.
 */
#include "core/protocol/scene_schemas.h"

namespace velumi::json {
namespace {

using core::BlobRef;
using core::FontPrediction;
using core::ImageData;
using core::ImageRole;
using core::MaskData;
using core::MaskRole;
using core::NamedFontPrediction;
using core::Node;
using core::NodeId;
using core::NodeKind;
using core::Page;
using core::PageId;
using core::ProjectMeta;
using core::ProjectStyle;
using core::TextAlign;
using core::TextData;
using core::TextDirection;
using core::TextShaderEffect;
using core::TextStrokeStyle;
using core::TextStyle;
using core::TopFont;
using core::Transform;


// A colour channel or an index: unsigned; channels keep the 32-bit format.
Schema channels() { return Schema::array(Schema::u32()); }
// Only the lower bound is stated: 0 is the first valid index, and there is no 32-bit format as
// there is for channels. The writers send indices through `u64`.
Schema index() { return Schema::object().with_type(SchemaType::integer).with_minimum(0); }

// Externally tagged variant: an object whose one required member holds the payload.
Schema tagged(std::string tag, Schema payload) { return Schema::object().member(std::move(tag), std::move(payload)); }

}  // namespace

// This is the value under "scene" in the snapshot; the epoch sits beside it and is not described
// here. The map's keys carry the identifier schema inline, while its values refer to the Page
// component. Page order exists only as the order of the keys, so a client that sorts them loses
// it.
Schema Described<core::Scene>::schema() {
  return Schema::object()
      .member("project", ref<ProjectMeta>())
      .member("pages", Schema::map(Described<PageId>::schema(), ref<Page>())
                           .with_description("Pages in insertion order, which is the page order: first page first."));
}
// `PageId` is not listed because the map above embeds its schema and does not refer to it. Page
// refers to it and lists it.
void Described<core::Scene>::schemas(ComponentList& out) { collect<ProjectMeta, Page>(out); }

// `style` may be left off but not sent as null. The writer puts out an object even when no font is
// set: {"defaultFont":null}.
Schema Described<ProjectMeta>::schema() {
  return Schema::object()
      .member("name", Schema::string())
      .member("createdAt", Schema::date_time())
      .member("updatedAt", Schema::date_time())
      .optional("style", ref<ProjectStyle>());
}
void Described<ProjectMeta>::schemas(ComponentList& out) { collect<ProjectStyle>(out); }

// Leaving `defaultFont` off and sending null are both accepted; the writer uses null for an unset
// font.
Schema Described<ProjectStyle>::schema() {
  return Schema::object().optional("defaultFont", Schema::nullable(Schema::string()));
}
void Described<ProjectStyle>::schemas(ComponentList&) {}

// A page's id shows up twice in a scene: as its key in the `pages` map and as this member. The
// same holds for nodes.
Schema Described<Page>::schema() {
  return Schema::object()
      .member("id", ref<PageId>())
      .member("name", Schema::string())
      .member("width", Schema::u32())
      .member("height", Schema::u32())
      .member("nodes", Schema::map(Described<NodeId>::schema(), ref<Node>())
                           .with_description("Stacking = insertion order. Bottom-first: `source` is typically first,\n"
                                             "`rendered` typically last."));
}
void Described<Page>::schemas(ComponentList& out) { collect<PageId, Node>(out); }

// `transform` is the one member a sender may omit, though the writer includes it each time. The
// payload sits one level down, under `kind`, and not among the node's own members.
Schema Described<Node>::schema() {
  return Schema::object()
      .member("id", ref<NodeId>())
      .optional("transform", ref<Transform>())
      .member("visible", Schema::boolean())
      .member("kind", ref<NodeKind>());
}
void Described<Node>::schemas(ComponentList& out) { collect<NodeId, Transform, NodeKind>(out); }

// Each alternative requires a different member, so an object holding only "mask" fits the third
// and neither of the others. The tags must equal the texts that `write_node_kind` gets from
// `text_of(kind_tag(kind))`. A new kind needs an entry here and in the list below.
Schema Described<NodeKind>::schema() {
  return Schema::one_of({tagged("image", ref<ImageData>()), tagged("text", ref<TextData>()),
                         tagged("mask", ref<MaskData>())});
}
void Described<NodeKind>::schemas(ComponentList& out) { collect<ImageData, TextData, MaskData>(out); }

// Serves both a node's placement and a text block's `spriteTransform`. Position and size are
// required; only the rotation may be omitted.
Schema Described<Transform>::schema() {
  return Schema::object()
      .member("x", Schema::f32())
      .member("y", Schema::f32())
      .member("width", Schema::f32())
      .member("height", Schema::f32())
      .optional("rotationDeg", Schema::f32());
}
void Described<Transform>::schemas(ComponentList&) {}

// The role's description is attached to this reference, not to the ImageRole component, so it
// belongs to this use alone. `opacity` can be omitted but not null, while `name` can be either.
Schema Described<ImageData>::schema() {
  return Schema::object()
      .member("role", ref<ImageRole>().with_description(
                          "Role tags differentiate source / inpainted / rendered / user-imported images.\n"
                          "Role is immutable on an existing node — switching roles = delete + add."))
      .member("blob", ref<BlobRef>())
      .optional("opacity", Schema::f32())
      .member("naturalWidth", Schema::u32())
      .member("naturalHeight", Schema::u32())
      .optional("name", Schema::nullable(Schema::string()));
}
void Described<ImageData>::schemas(ComponentList& out) { collect<ImageRole, BlobRef>(out); }

// The list is separate from the enum: the writer takes its text from `text_of`, so a new role has
// to be added here too.
Schema Described<ImageRole>::schema() { return Schema::string_enum({"source", "inpainted", "rendered", "custom"}); }
void Described<ImageRole>::schemas(ComponentList&) {}

Schema Described<MaskData>::schema() {
  return Schema::object().member("role", ref<MaskRole>()).member("blob", ref<BlobRef>());
}
void Described<MaskData>::schemas(ComponentList& out) { collect<MaskRole, BlobRef>(out); }

Schema Described<MaskRole>::schema() { return Schema::string_enum({"brushInpaint", "segment", "bubble"}); }
void Described<MaskRole>::schemas(ComponentList&) {}

Schema Described<BlobRef>::schema() {
  return Schema::string().with_description("Hex-encoded blake3 hash of an immutable blob.");
}
void Described<BlobRef>::schemas(ComponentList&) {}

// No member is required, so {} fits. `confidence` and `lockLayoutBox` are the two that do not
// allow null, matching the split in the `TextData` reader. `linePolygons` nests list, polygon and
// point; the schema gives no lengths, but the reader takes four points of two numbers for each
// polygon.
Schema Described<TextData>::schema() {
  return Schema::object()
      .optional("confidence", Schema::f32())
      .optional("sourceLang", Schema::nullable(Schema::string()))
      .optional("sourceDirection", Schema::nullable(ref<TextDirection>()))
      .optional("renderedDirection", Schema::nullable(ref<TextDirection>()))
      .optional("linePolygons", Schema::nullable(Schema::array(Schema::array(Schema::array(Schema::f32())))))
      .optional("rotationDeg", Schema::nullable(Schema::f32()))
      .optional("detectedFontSizePx", Schema::nullable(Schema::f32()))
      .optional("detector", Schema::nullable(Schema::string()))
      .optional("text", Schema::nullable(Schema::string()))
      .optional("translation", Schema::nullable(Schema::string()))
      .optional("style", Schema::nullable(ref<TextStyle>()))
      .optional("fontPrediction", Schema::nullable(ref<FontPrediction>()))
      .optional("sprite",
                Schema::nullable(ref<BlobRef>().with_description("Renderer-produced sprite for this block.")))
      .optional("spriteTransform", Schema::nullable(ref<Transform>().with_description(
                                       "Sprite placement when the renderer expands past the bubble geometry.")))
      .optional("lockLayoutBox", Schema::boolean());
}
// `TextDirection` stands here twice, once for each of the two direction members. `TextAlign` is
// left to `TextStyle`, the record that refers to it.
void Described<TextData>::schemas(ComponentList& out) {
  collect<TextDirection, TextDirection, TextStyle, FontPrediction, BlobRef, Transform>(out);
}

Schema Described<TextDirection>::schema() {
  return Schema::string_enum({"horizontal", "vertical"}).with_description("Reading axis of a text block.");
}
void Described<TextDirection>::schemas(ComponentList&) {}

Schema Described<TextAlign>::schema() { return Schema::string_enum({"left", "center", "right"}); }
void Described<TextAlign>::schemas(ComponentList&) {}

// A style needs its font list and colour; the rest may be absent or null. The colour schema sets
// no length, while `read_rgba` takes four channels.
Schema Described<TextStyle>::schema() {
  return Schema::object()
      .member("fontFamilies", Schema::array(Schema::string()))
      .optional("fontSize", Schema::nullable(Schema::f32()))
      .member("color", channels())
      .optional("effect", Schema::nullable(ref<TextShaderEffect>()))
      .optional("stroke", Schema::nullable(ref<TextStrokeStyle>()))
      .optional("textAlign", Schema::nullable(ref<TextAlign>()));
}
void Described<TextStyle>::schemas(ComponentList& out) { collect<TextShaderEffect, TextStrokeStyle, TextAlign>(out); }

// Unlike in `TextStyle`, the colour may be left off here, but it still cannot be null.
Schema Described<TextStrokeStyle>::schema() {
  return Schema::object()
      .optional("enabled", Schema::boolean())
      .optional("color", channels())
      .optional("widthPx", Schema::nullable(Schema::f32()));
}
void Described<TextStrokeStyle>::schemas(ComponentList&) {}

Schema Described<TextShaderEffect>::schema() {
  return Schema::object().optional("italic", Schema::boolean()).optional("bold", Schema::boolean());
}
void Described<TextShaderEffect>::schemas(ComponentList&) {}

// All nine members are required and none may be null. A missing prediction is expressed one level
// up, by a null `fontPrediction` in the text data. Both colours have three channels, though the
// shared channel schema does not say so.
Schema Described<FontPrediction>::schema() {
  return Schema::object()
      .member("topFonts", Schema::array(ref<TopFont>()))
      .member("namedFonts", Schema::array(ref<NamedFontPrediction>()))
      .member("direction", ref<TextDirection>())
      .member("textColor", channels())
      .member("strokeColor", channels())
      .member("fontSizePx", Schema::f32())
      .member("strokeWidthPx", Schema::f32())
      .member("lineHeight", Schema::f32())
      .member("angleDeg", Schema::f32());
}
void Described<FontPrediction>::schemas(ComponentList& out) {
  collect<TopFont, NamedFontPrediction, TextDirection>(out);
}

Schema Described<TopFont>::schema() {
  return Schema::object().member("index", index()).member("score", Schema::f32());
}
void Described<TopFont>::schemas(ComponentList&) {}

// `language` is the only member that may be missing or null.
Schema Described<NamedFontPrediction>::schema() {
  return Schema::object()
      .member("index", index())
      .member("name", Schema::string())
      .optional("language", Schema::nullable(Schema::string()))
      .member("probability", Schema::f32())
      .member("serif", Schema::boolean());
}
void Described<NamedFontPrediction>::schemas(ComponentList&) {}

}  // namespace velumi::json

namespace velumi::core {

// Returns the identifier's full schema in place of a reference, so the result can be used where
// there is no component list to look it up in.
json::Value identifier_json_schema() { return json::Described<PageId>::schema().to_json(); }

}  // namespace velumi::core
