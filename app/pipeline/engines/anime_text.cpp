// The "anime-text" engine: the anime-text detector's blocks become the
// page's text nodes, in reading order.

#include <utility>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/anime_text_engine.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind anime_text_produces[] = {ArtifactKind::TextBoxes};
constexpr std::string_view kEngineId = "anime-text";

}  // namespace

Result<std::unique_ptr<Engine>> AnimeTextEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                      bool cpu_only) {
  // Without this step the caller would get the concrete type: load_from returns an
  // AnimeTextEngine, and the registry's loader signature wants an Engine.
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<AnimeTextEngine>> AnimeTextEngine::load_from(const ml::ModelFileSource& files, bool cpu_only) {
  // The network size is fixed to n; the display name in anime_text_engine() states the same size
  // and has to change with it.
  auto detector = ml::AnimeTextDetector::load(files, ml::AnimeTextYoloSize::n, cpu_only);
  if (!detector) return fail(std::move(detector.error()));
  return std::make_unique<AnimeTextEngine>(std::move(*detector));
}

Result<std::vector<core::Op>> AnimeTextEngine::run(const EngineCtx& ctx) const {
  // page_image must stay in scope until inference is done, because source is a reference into the
  // shared image.
  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  ml::anime_text::AnimeTextDetection found =
      VELUMI_TRY_VALUE(ml::anime_text::inference(detector_, model_page_image(source)));
  // The engine id is passed along as the detector name for blocks that carry none.
  std::vector<PendingTextNode> pending = pending_text_nodes_from_blocks(std::move(found.text_blocks), kEngineId);
  // Sort before the operations are built, since the new nodes are added in the order of this list.
  sort_text_blocks_reading_order(pending, ctx.options.reading_order_or_default());
  // Reached only after the image and the model succeeded, so a failed run leaves the page's old
  // text nodes alone.
  return replace_text_nodes_ops(ctx.scene, ctx.page, std::move(pending));
}

const EngineInfo& anime_text_engine() {
  static constexpr EngineInfo info{
      .id = kEngineId,
      .name = "Anime Text YOLO (N)",
      .needs = {},
      .produces = anime_text_produces,
      .load = AnimeTextEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
