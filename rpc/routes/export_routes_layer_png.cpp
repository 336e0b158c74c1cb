#include <variant>

#include "app/store/blob_ref_check.h"
#include "base/image/encode.h"
#include "rpc/routes/export_routes.h"

namespace velumi::rpc {

Result<std::optional<std::vector<std::uint8_t>>> encode_page_layer_png(const app::Project& project,
                                                                       const core::PageId& page_id,
                                                                       core::ImageRole role) {
  const core::Scene scene = project.scene();
  const core::Page* page = scene.page(page_id);
  if (!page) return fail("page not found: {}", page_id);
  for (const auto& entry : page->nodes) {
    const auto* image = std::get_if<core::ImageData>(&entry.value.kind);
    if (!image || image->role != role) continue;
    // The scene comes from disk and from clients: a reference is checked
    // before it can name a file.
    if (!app::store::is_valid_blob_ref(image->blob.str())) {
      return fail("invalid blob reference `{}` in node {}", image->blob.str(), entry.key);
    }
    auto decoded = project.blobs().load_image(image->blob);
    if (!decoded) return fail(Error("load image blob {}", image->blob.str()).caused_by(decoded.error()));
    // PNG keeps 8 and 16 bits as they are; float layers become 8-bit.
    if (decoded->format.channel == image::ChannelType::f32) *decoded = image::to_rgba8(*decoded);
    auto png = image::encode_png(*decoded);
    if (!png) return fail(Error("encode page {} as png", page_id).caused_by(png.error()));
    return std::optional<std::vector<std::uint8_t>>(std::move(*png));
  }
  return std::optional<std::vector<std::uint8_t>>();
}

}  // namespace velumi::rpc
