/*
 * Finds a page's image and mask layers by role, loads the source image, and builds the operations
 * that set a layer. The upsert functions change nothing themselves: they return an UpdateNode for
 * the lowest node of the role, or an AddNode when there is none. For a missing page they still
 * return an AddNode, at position 0, whereas load_source_image fails.
 */
#include "app/layers/page_layers.h"

namespace velumi::app {
namespace {

// The lowest node of the page whose payload is a `Data` of role `role`.
template <class Data, class Role>
const core::Node* lowest_with_role(const core::Page& page, Role role) {
  // The walk starts at the bottom of the page, so of two nodes with one role the first is taken
  // and the other is left alone.
  for (const auto& entry : page.nodes) {
    const auto* data = std::get_if<Data>(&entry.value.kind);
    if (data && data->role == role) return &entry.value;
  }
  return nullptr;
}

core::Node new_node(bool visible, core::NodeKind kind) {
  return core::Node{core::NodeId::generate(), core::Transform{}, visible, std::move(kind)};
}

}  // namespace

Result<store::SharedImage> load_source_image(const core::Scene& scene, const core::PageId& page_id,
                                             store::BlobStore& blobs) {
  const core::Page* page = scene.page(page_id);
  if (!page) return fail("page {} not found", page_id.to_string());
  const core::Node* source = lowest_with_role<core::ImageData>(*page, core::ImageRole::source);
  if (!source) return fail("page has no Source image node");
  return blobs.load_shared_image(std::get<core::ImageData>(source->kind).blob.str());
}

core::Op upsert_mask_op(const core::Scene& scene, const core::PageId& page_id, core::MaskRole role,
                        const core::BlobRef& blob) {
  const core::Page* page = scene.page(page_id);
  if (const core::Node* existing = page ? lowest_with_role<core::MaskData>(*page, role) : nullptr) {
    // The patch carries only data; the visibility chosen below is for new nodes.
    core::NodePatch patch;
    patch.data = core::MaskDataPatch{.blob = blob};
    return core::Op::UpdateNode{.page = page_id, .id = existing->id, .patch = std::move(patch), .prev = {}};
  }
  core::Op::AddNode add;
  add.page = page_id;
  // The first argument is the visible flag: a new brush_inpaint mask is shown, and a mask of
  // another role starts hidden.
  add.node = new_node(role == core::MaskRole::brush_inpaint, core::MaskData{.role = role, .blob = blob});
  add.at = page ? page->nodes.size() : 0;
  return add;
}

core::Op upsert_image_op(const core::Scene& scene, const core::PageId& page_id, core::ImageRole role,
                         const core::BlobRef& blob, std::uint32_t natural_width, std::uint32_t natural_height) {
  const core::Page* page = scene.page(page_id);
  if (const core::Node* existing = page ? lowest_with_role<core::ImageData>(*page, role) : nullptr) {
    core::ImageDataPatch data;
    data.blob = blob;
    // The size is replaced together with the blob, as the new picture may measure differently from
    // the old one.
    data.natural_width = natural_width;
    data.natural_height = natural_height;
    core::NodePatch patch;
    patch.data = std::move(data);
    return core::Op::UpdateNode{.page = page_id, .id = existing->id, .patch = std::move(patch), .prev = {}};
  }
  // On a page of 3 nodes an inpainted image goes to position 1 and another role to 3, on top; on
  // an empty page both get 0.
  std::size_t count = page ? page->nodes.size() : 0;
  // An inpainted page goes directly above the bottom node (the source).
  std::uint64_t at = role == core::ImageRole::inpainted ? (count > 0 ? 1 : 0) : count;
  core::ImageData image{.role = role,
                        .blob = blob,
                        .opacity = 1.0f,
                        .natural_width = natural_width,
                        .natural_height = natural_height,
                        .name = std::nullopt};
  // A rendered image is added hidden, and images of the other roles are added visible.
  return core::Op::AddNode{.page = page_id, .node = new_node(role != core::ImageRole::rendered, image), .at = at};
}

}  // namespace velumi::app
