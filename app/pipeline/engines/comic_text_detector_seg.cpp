// The "comic-text-detector-seg" engine: the comic text detector's text mask
// alone, kept near the text nodes already on the page (whoever made them) and
// stored as the page's segment mask. Text nodes are never changed.

#include <utility>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/comic_text_detector_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/store/blob_store.h"
#include "ml/comic_text_detector/refine_mask.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind comic_text_detector_seg_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind comic_text_detector_seg_produces[] = {ArtifactKind::SegmentMask};

}  // namespace

Result<std::unique_ptr<Engine>> CtdSegmentEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                       bool cpu_only) {
  // The concrete engine is built first and its pointer then converted to the base type that the
  // registry's loader returns; an error from `load_from` is handed on as it is.
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<CtdSegmentEngine>> CtdSegmentEngine::load_from(const ml::ModelFileSource& files,
                                                                      bool cpu_only) {
  // `run` uses the segmentation output alone, so the detector is loaded without its DBNet part.
  auto detector = ml::ComicTextDetector::load(files, cpu_only, /*with_dbnet=*/false);
  if (!detector) return fail(std::move(detector.error()));
  return std::make_unique<CtdSegmentEngine>(std::move(*detector));
}

// The mask is made in two stages: the network gives a soft mask from the whole page, then
// `refine_mask` works it over with the page picture and the blocks of the existing text nodes. A
// failing load, inference or store returns before the operation is made.
Result<std::vector<core::Op>> CtdSegmentEngine::run(const EngineCtx& ctx) const {
  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  // This refers into the shared image, so `page_image` has to stay in scope for as long as
  // `source` is read.
  const store::DecodedImage& source = *page_image;
  const ml::Image page = model_page_image(source);
  const ml::Image soft = VELUMI_TRY_VALUE(ml::comic_text_detector::inference_segmentation(detector_, page));
  const std::vector<ml::TextBlock> blocks = text_blocks_from_nodes(ctx.scene.page(ctx.page));
  ml::Image refined = ml::comic_text_detector::refine_mask(page, soft, blocks);
  // The mask goes into the blob store first, because the operation carries only the reference that
  // comes back.
  const core::BlobRef mask = VELUMI_TRY_VALUE(ctx.blobs.put_webp_image(stored_mask_image(std::move(refined))));
  std::vector<core::Op> ops;
  // The segment role matters: `collect_inpaint_inputs` finds the mask by it and fails when no node
  // has it.
  ops.push_back(upsert_mask_op(ctx.scene, ctx.page, core::MaskRole::segment, mask));
  return ops;
}

const EngineInfo& comic_text_detector_seg_engine() {
  static constexpr EngineInfo info{
      .id = "comic-text-detector-seg",
      .name = "Comic Text Detector (Segmentation)",
      .needs = comic_text_detector_seg_needs,
      .produces = comic_text_detector_seg_produces,
      .load = CtdSegmentEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
