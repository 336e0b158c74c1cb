// The "manga-ocr" engine: one crop per text node, recognised in batches of
// a bounded size (see `ml::manga_ocr::inference`), each text written into
// its node.

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/manga_ocr_engine.h"
#include "app/pipeline/engines/text_recognition_steps.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind manga_ocr_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind manga_ocr_produces[] = {ArtifactKind::OcrText};

}  // namespace

Result<std::unique_ptr<Engine>> MangaOcrEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                     bool cpu_only) {
  // `load_from` makes the concrete engine, whose pointer is converted to the base type for the
  // registry once the error case is out of the way.
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<MangaOcrEngine>> MangaOcrEngine::load_from(const ml::ModelFileSource& files, bool cpu_only) {
  auto ocr = ml::MangaOcr::load(files, cpu_only);
  if (!ocr) return fail(std::move(ocr.error()));
  return std::make_unique<MangaOcrEngine>(std::move(*ocr));
}

Result<std::vector<core::Op>> MangaOcrEngine::run(const EngineCtx& ctx) const {
  // Both early returns are successes with an empty list, so a page with nothing to read does not
  // count as a failed step.
  const core::Page* page = ctx.scene.page(ctx.page);
  if (page == nullptr) return std::vector<core::Op>{};
  // The order of this list ties the step together: the crops are cut from it, the recogniser gets
  // them as one list, and `text_updates` receives the same nodes again to go with the texts.
  // Filtering or sorting one of them alone would put texts into the wrong nodes.
  const std::vector<PageTextNode> nodes = page_text_nodes(*page);
  if (nodes.empty()) return std::vector<core::Op>{};

  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  // Only a reference, so `page_image` must live until the crops have been cut.
  const store::DecodedImage& source = *page_image;
  std::vector<std::string> texts =
      VELUMI_TRY_VALUE(ml::manga_ocr::inference(ocr_, text_block_crops(source, nodes)));
  return text_updates(ctx.page, nodes, std::move(texts));
}

const EngineInfo& manga_ocr_engine() {
  static constexpr EngineInfo info{
      .id = "manga-ocr",
      .name = "Manga OCR",
      .needs = manga_ocr_needs,
      .produces = manga_ocr_produces,
      .load = MangaOcrEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
