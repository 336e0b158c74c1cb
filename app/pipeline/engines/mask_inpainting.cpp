/*
 * Gathers what a mask inpainter needs from a page and turns its finished picture into a scene
 * operation. An engine first calls `collect_inpaint_inputs`, which finds the segment and bubble
 * masks by role, picks the base picture and builds the mask to repaint; after its model has run,
 * it passes the result to `inpainted_image_ops`. When the job names a region, the masks are
 * blacked out outside it, both before and after the builder runs.
 */
#include "app/pipeline/engines/mask_inpainting.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/layers/page_layers.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/store/blob_store.h"
#include "ml/inpainting/inpaint_images.h"
#include "ml/inpainting/inpaint_mask.h"

namespace velumi::app::pipeline::engines {
namespace {

// Returns the first match in node order, or null. A null page also gives null, so a missing page
// surfaces as the missing segment mask.
template <class Data, class Role>
const core::Node* first_node_with_role(const core::Page* page, Role role) {
  if (!page) return nullptr;
  for (const auto& entry : page->nodes) {
    const auto* data = std::get_if<Data>(&entry.value.kind);
    if (data && data->role == role) return &entry.value;
  }
  return nullptr;
}

// The sum is taken in 64 bits: 4294967290 + 10 would wrap to 4 in 32 bits, but is held at
// 4294967295 here.
std::uint32_t saturating_end(std::uint32_t start, std::uint32_t length) {
  const std::uint64_t end = std::uint64_t{start} + length;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The output keeps the full mask size and starts all black; only rows inside the region are
// copied. In a mask 100 wide, a region at x = 90 with width 20 ends at 100, so 10 bytes are copied
// per row, one per pixel.
image::DecodedImage restrict_mask_to_region(const image::DecodedImage& mask, const PipelineRegion& region) {
  const image::DecodedImage grey = ml::inpainting::grey8_image(mask);
  image::DecodedImage out{.width = grey.width, .height = grey.height, .format = image::kGrey8, .pixels = {}};
  out.pixels.assign(grey.pixels.size(), 0);
  const std::uint32_t x_end = std::min(saturating_end(region.x, region.width), grey.width);
  const std::uint32_t y_end = std::min(saturating_end(region.y, region.height), grey.height);
  // An empty region or one beyond the mask leaves everything black; without this return, `x_end -
  // region.x` could wrap around.
  if (region.x >= x_end || region.y >= y_end) return out;
  for (std::uint32_t y = region.y; y < y_end; ++y) {
    const std::size_t row = std::size_t(y) * grey.width;
    std::memcpy(out.pixels.data() + row + region.x, grey.pixels.data() + row + region.x, x_end - region.x);
  }
  return out;
}

Result<InpaintInputs> collect_inpaint_inputs(const EngineCtx& ctx, InpaintMaskBuilder build_mask) {
  const core::Page* page = ctx.scene.page(ctx.page);
  const core::Node* segment_node = first_node_with_role<core::MaskData>(page, core::MaskRole::segment);
  if (!segment_node) return fail("no Segment mask on page");
  const core::Node* bubble_node = first_node_with_role<core::MaskData>(page, core::MaskRole::bubble);
  if (!bubble_node) return fail("no Bubble mask on page");
  image::DecodedImage segment = VELUMI_TRY_VALUE(ctx.blobs.load_image(std::get<core::MaskData>(segment_node->kind).blob));
  image::DecodedImage bubbles = VELUMI_TRY_VALUE(ctx.blobs.load_image(std::get<core::MaskData>(bubble_node->kind).blob));
  InpaintInputs inputs;
  if (const auto& region = ctx.options.region) {
    const core::Node* inpainted = first_node_with_role<core::ImageData>(page, core::ImageRole::inpainted);
    // A region run builds on the earlier inpainted picture, so repairs made elsewhere on the page
    // are kept. A full run starts from the source image instead.
    if (inpainted)
      inputs.base = VELUMI_TRY_VALUE(ctx.blobs.load_image(std::get<core::ImageData>(inpainted->kind).blob));
    else
      inputs.base = *VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
    segment = restrict_mask_to_region(segment, *region);
    bubbles = restrict_mask_to_region(bubbles, *region);
  } else {
    inputs.base = *VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  }
  inputs.blocks = text_blocks_from_nodes(page);
  inputs.mask = build_mask(segment, bubbles, inputs.blocks);
  // The builder grows lettering outward, possibly past the region.
  if (const auto& region = ctx.options.region) inputs.mask = restrict_mask_to_region(inputs.mask, *region);
  // Moved only now, because the builder above still reads `bubbles`.
  inputs.bubbles = std::move(bubbles);
  return inputs;
}

Result<std::vector<core::Op>> inpainted_image_ops(const EngineCtx& ctx, const image::DecodedImage& result) {
  const core::BlobRef blob = VELUMI_TRY_VALUE(ctx.blobs.put_webp_image(result));
  std::vector<core::Op> ops;
  ops.push_back(upsert_image_op(ctx.scene, ctx.page, core::ImageRole::inpainted, blob, result.width, result.height));
  return ops;
}

}  // namespace velumi::app::pipeline::engines
