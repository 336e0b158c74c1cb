// The "velumi-renderer" engine: typesets a page's translations with the text renderer,
// stores each block's sprite and the composed page, and returns the operations that put
// them on the page.

#include "app/pipeline/engines/velumi_renderer_engine.h"

#include <cmath>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/renderer/render_page.h"
#include "app/store/blob_store.h"
#include "base/text/unicode_trim.h"
#include "llm/catalog/language.h"

namespace velumi::app::pipeline::engines {
namespace {

// The brush and bubble masks that run also reads are not listed here, because a page without them
// is rendered all the same.
constexpr ArtifactKind velumi_renderer_needs[] = {ArtifactKind::Inpainted, ArtifactKind::Translations,
                                                  ArtifactKind::FontPredictions};
constexpr ArtifactKind velumi_renderer_produces[] = {ArtifactKind::FinalRender, ArtifactKind::RenderedSprites};

// Returns the first node data, in page order, that is a Data with this role; later matches are
// ignored. A null page gives null, so run can call it before checking the page. The pointer refers
// into the page and is valid only while the scene it came from is.
template <class Data, class Role>
const Data* first_with_role(const core::Page* page, Role role) {
  if (!page) return nullptr;
  for (const auto& entry : page->nodes) {
    const auto* data = std::get_if<Data>(&entry.value.kind);
    if (data && data->role == role) return data;
  }
  return nullptr;
}

// Holds no state: each run takes its scene, blobs, fonts and options from the context.
class RendererEngine final : public Engine {
 public:
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override {
    const core::Page* page = ctx.scene.page(ctx.page);

    // The text is drawn over the inpainted image when the page has one, otherwise over the source
    // image. An inpainted node whose blob fails to load ends the run; it does not fall back to the
    // source.
    Result<store::SharedImage> base = [&]() -> Result<store::SharedImage> {
      if (const auto* inpainted = first_with_role<core::ImageData>(page, core::ImageRole::inpainted))
        return ctx.blobs.load_shared_image(inpainted->blob);
      return load_source_image(ctx.scene, ctx.page, ctx.blobs);
    }();
    if (!base) return std::unexpected(base.error());
    // Both masks are optional: a page without the node leaves the value empty and the renderer
    // gets a null pointer. A node whose blob cannot be loaded is an error instead, and no
    // operation is returned.
    std::optional<store::DecodedImage> brush, bubbles;
    if (const auto* mask = first_with_role<core::MaskData>(page, core::MaskRole::brush_inpaint)) {
      auto loaded = ctx.blobs.load_image(mask->blob);
      if (!loaded) return std::unexpected(loaded.error());
      brush = std::move(*loaded);
    }
    if (const auto* mask = first_with_role<core::MaskData>(page, core::MaskRole::bubble)) {
      auto loaded = ctx.blobs.load_image(mask->blob);
      if (!loaded) return std::unexpected(loaded.error());
      bubbles = std::move(*loaded);
    }

    std::vector<RenderInput> inputs;
    if (page) {
      for (const PageTextNode& node : page_text_nodes(*page)) {
        const core::TextData& text = node.text();
        // A block with no translation, or one of whitespace only, is not passed to the renderer,
        // so no operation is made for it and the page's node stays as it is.
        if (!text.translation) continue;
        const std::string_view trimmed = trim_unicode_whitespace(*text.translation);
        if (trimmed.empty()) continue;
        RenderInput input;
        input.node_id = node.id;
        input.text = std::string(trimmed);
        input.style = text.style;
        input.font_prediction = text.font_prediction;
        input.box = {node.transform.x, node.transform.y, node.transform.width, node.transform.height};
        input.rotation_deg = node.transform.rotation_deg;
        input.lock_layout_box = text.lock_layout_box;
        input.source_direction = text.source_direction;
        inputs.push_back(std::move(input));
      }
    }

    RenderPageOptions options;
    options.default_font = ctx.options.default_font;
    options.language = render_language(ctx.options.target_language);
    options.supersample = 2;
    options.downsample_filter = 4;
    // The page size passed on is that of the loaded base image, not the one recorded in the scene.
    const RenderedPage rendered = render_page(ctx.fonts, **base, brush ? &*brush : nullptr,
                                              bubbles ? &*bubbles : nullptr, (*base)->width, (*base)->height, inputs, options);

    std::vector<core::Op> ops;
    // Each sprite is stored first, because its operation needs the blob's reference. One failed
    // store returns the error and drops the operations gathered so far, so a page is never updated
    // with only some of its blocks.
    for (const RenderedBlock& block : rendered.blocks) {
      const store::DecodedImage sprite{block.sprite.width, block.sprite.height, image::kRgba8, block.sprite.rgba};
      auto ref = ctx.blobs.put_rgba_image(sprite);
      if (!ref) return std::unexpected(ref.error());
      // The block is matched to its input by node id, not by position, so this does not depend on
      // the order of the rendered blocks or on every input having one.
      const auto input = std::ranges::find(inputs, block.node_id, &RenderInput::node_id);
      core::TextDataPatch patch;
      patch.sprite = *ref;
      patch.sprite_transform = rounded_sprite_transform(block.sprite_transform);
      patch.rendered_direction = block.vertical ? core::TextDirection::vertical : core::TextDirection::horizontal;
      // A block whose node had no style leaves the patch's style unset.
      if (input != inputs.end() && input->style) patch.style = *input->style;
      ops.push_back(core::Op::UpdateNode{.page = ctx.page, .id = block.node_id, .patch = core::NodePatch{.data = std::move(patch)}});
    }
    auto page_ref = ctx.blobs.put_webp_image(rendered.image);
    if (!page_ref) return std::unexpected(page_ref.error());
    ops.push_back(upsert_image_op(ctx.scene, ctx.page, core::ImageRole::rendered, *page_ref, (*base)->width, (*base)->height));
    return ops;
  }
};

// Both parameters are ignored: there is no model to load and no device to choose.
Result<std::unique_ptr<Engine>> load_renderer(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return std::make_unique<RendererEngine>();
}

}  // namespace

std::optional<std::string> render_language(const std::optional<std::string>& target_language) {
  if (!target_language) return std::nullopt;
  if (auto language = llm::parse_language(*target_language)) return std::string(language->tag());
  return target_language;
}

// Each number is rounded on its own, so the right edge is not rounded itself: x 10.4 and width
// 20.4 become 10 and 20, which puts the edge at 30 although 30.8 would round to 31.
core::Transform rounded_sprite_transform(const core::Transform& placement) {
  return {std::round(placement.x), std::round(placement.y), std::round(placement.width), std::round(placement.height),
          placement.rotation_deg};
}

// The record is static, so the reference stays valid for the whole run of the program.
const EngineInfo& velumi_renderer_engine() {
  static constexpr EngineInfo info{
      .id = "velumi-renderer",
      .name = "Velumi Renderer",
      .needs = velumi_renderer_needs,
      .produces = velumi_renderer_produces,
      .load = load_renderer,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
