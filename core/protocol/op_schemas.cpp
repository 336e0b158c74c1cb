/*
 * Builds the API component schemas for document operations and for the patches that update
 * operations carry. For each type, schema() gives its own description, in which named types appear
 * only as references, and schemas() collects the types behind those references, so the two have to
 * change together. The tree runs from Op through the project, page and node patches down to the
 * text, image and mask payloads. A type used in schema() but left out of schemas() could leave a
 * reference with no component behind it.
 */
#include "core/protocol/op_schemas.h"

namespace velumi::json {
namespace {

using core::BlobRef;
using core::FontPrediction;
using core::ImageDataPatch;
using core::MaskDataPatch;
using core::Node;
using core::NodeDataPatch;
using core::NodeId;
using core::NodePatch;
using core::Op;
using core::Page;
using core::PageId;
using core::PagePatch;
using core::ProjectMetaPatch;
using core::ProjectStyle;
using core::TextDataPatch;
using core::TextDirection;
using core::TextStyle;
using core::Transform;

// A position among pages or nodes: unsigned, without a format.
Schema position() { return Schema::object().with_type(SchemaType::integer).with_minimum(0); }

// One arm of a tagged union: an object whose single required member is the tag, as in {"mask":
// {...}}. Both Op and NodeDataPatch build their arms with it.
Schema variant(std::string tag, Schema members) { return Schema::object().member(std::move(tag), std::move(members)); }

// Patch members accept null on top of being optional, because the JSON readers take null for
// absence.
Schema maybe(Schema s) { return Schema::nullable(std::move(s)); }

}  // namespace

// The arms follow the order of op_tags, and their member names are those that write_payload emits.
// The prev patches of the update operations are optional, whereas prev_page, prev_node, prev_index
// and prev_order are required. Only the object form of a payload is described, not the array form
// that the body reader also takes.
Schema Described<Op>::schema() {
  const auto obj = [] { return Schema::object(); };
  return Schema::one_of({
      variant("updateProjectMeta",
              obj().member("patch", ref<ProjectMetaPatch>()).optional("prev", ref<ProjectMetaPatch>())),
      variant("addPage", obj().member("page", ref<Page>()).member("at", position())),
      variant("removePage", obj().member("id", ref<PageId>())
                                .member("prev_page", ref<Page>())
                                .member("prev_index", position())),
      variant("updatePage", obj().member("id", ref<PageId>())
                                .member("patch", ref<PagePatch>())
                                .optional("prev", ref<PagePatch>())),
      variant("reorderPages", obj().member("order", Schema::array(ref<PageId>()))
                                  .member("prev_order", Schema::array(ref<PageId>()))),
      variant("addNode",
              obj().member("page", ref<PageId>()).member("node", ref<Node>()).member("at", position())),
      variant("removeNode", obj().member("page", ref<PageId>())
                                .member("id", ref<NodeId>())
                                .member("prev_node", ref<Node>())
                                .member("prev_index", position())),
      variant("updateNode", obj().member("page", ref<PageId>())
                                .member("id", ref<NodeId>())
                                .member("patch", ref<NodePatch>())
                                .optional("prev", ref<NodePatch>())),
      variant("reorderNodes", obj().member("page", ref<PageId>())
                                  .member("order", Schema::array(ref<NodeId>()))
                                  .member("prev_order", Schema::array(ref<NodeId>()))),
      variant("batch", obj().member("ops", Schema::array(ref<Op>())).member("label", Schema::string())),
  });
}
// The members' types in variant and member order; a batch's nested
// operations refer back to "Op", which whoever registers `Op` has entered.
void Described<Op>::schemas(ComponentList& out) {
  // A type is listed once for each place that refers to it: the leading ProjectMetaPatch pair
  // stands for patch and prev, and the closing PageId, NodeId, NodeId for page, order and
  // prev_order of reorderNodes. Positions and the batch label are described inline and have no
  // entry.
  collect<ProjectMetaPatch, ProjectMetaPatch, Page, PageId, Page, PageId, PagePatch, PagePatch, PageId, PageId,
          PageId, Node, PageId, NodeId, Node, PageId, NodeId, NodePatch, NodePatch, PageId, NodeId, NodeId>(out);
}

// updatedAt is described inline as a date-time, so ProjectStyle is the one component this patch
// has to collect.
Schema Described<ProjectMetaPatch>::schema() {
  return Schema::object()
      .optional("name", maybe(Schema::string()))
      .optional("style", maybe(ref<ProjectStyle>()))
      .optional("updatedAt", maybe(Schema::date_time()));
}
void Described<ProjectMetaPatch>::schemas(ComponentList& out) { collect<ProjectStyle>(out); }

Schema Described<PagePatch>::schema() {
  return Schema::object()
      .optional("name", maybe(Schema::string()))
      .optional("width", maybe(Schema::u32()))
      .optional("height", maybe(Schema::u32()));
}
// The string and the 32-bit sizes are inline, so there is nothing to collect.
void Described<PagePatch>::schemas(ComponentList&) {}

Schema Described<NodePatch>::schema() {
  return Schema::object()
      .optional("transform", maybe(ref<Transform>()))
      .optional("visible", maybe(Schema::boolean()))
      .optional("data", maybe(ref<NodeDataPatch>()));
}
void Described<NodePatch>::schemas(ComponentList& out) { collect<Transform, NodeDataPatch>(out); }

// The tags stand in the order text, image, mask, which is also the order of the cases in
// Reader<NodeDataPatch>.
Schema Described<NodeDataPatch>::schema() {
  return Schema::one_of({variant("text", ref<TextDataPatch>()), variant("image", ref<ImageDataPatch>()),
                         variant("mask", ref<MaskDataPatch>())});
}
void Described<NodeDataPatch>::schemas(ComponentList& out) {
  collect<TextDataPatch, ImageDataPatch, MaskDataPatch>(out);
}

// linePolygons nests three levels of arrays around the numbers, as in [[[0,0],[8,0],[8,4]]], and
// the schema sets no length for any level.
Schema Described<TextDataPatch>::schema() {
  return Schema::object()
      .optional("confidence", maybe(Schema::f32()))
      .optional("sourceLang", maybe(Schema::string()))
      .optional("sourceDirection", maybe(ref<TextDirection>()))
      .optional("renderedDirection", maybe(ref<TextDirection>()))
      .optional("linePolygons", maybe(Schema::array(Schema::array(Schema::array(Schema::f32())))))
      .optional("rotationDeg", maybe(Schema::f32()))
      .optional("detectedFontSizePx", maybe(Schema::f32()))
      .optional("detector", maybe(Schema::string()))
      .optional("text", maybe(Schema::string()))
      .optional("translation", maybe(Schema::string()))
      .optional("style", maybe(ref<TextStyle>()))
      .optional("fontPrediction", maybe(ref<FontPrediction>()))
      .optional("sprite", maybe(ref<BlobRef>()))
      .optional("spriteTransform", maybe(ref<Transform>()))
      .optional("lockLayoutBox", maybe(Schema::boolean()))
      .with_description(
          "For fields where \"set to None\" is meaningful (e.g. clearing a translation),\n"
          "the outer `Option` is \"patch present\", the inner is \"value present\".");
}
void Described<TextDataPatch>::schemas(ComponentList& out) {
  // TextDirection comes twice, for sourceDirection and renderedDirection; BlobRef stands for
  // sprite and Transform for spriteTransform.
  collect<TextDirection, TextDirection, TextStyle, FontPrediction, BlobRef, Transform>(out);
}

Schema Described<ImageDataPatch>::schema() {
  return Schema::object()
      .optional("blob", maybe(ref<BlobRef>()))
      .optional("opacity", maybe(Schema::f32()))
      .optional("name", maybe(Schema::string()))
      .optional("naturalWidth", maybe(Schema::u32()))
      .optional("naturalHeight", maybe(Schema::u32()));
}
void Described<ImageDataPatch>::schemas(ComponentList& out) { collect<BlobRef>(out); }

Schema Described<MaskDataPatch>::schema() { return Schema::object().optional("blob", maybe(ref<BlobRef>())); }
void Described<MaskDataPatch>::schemas(ComponentList& out) { collect<BlobRef>(out); }

}  // namespace velumi::json
