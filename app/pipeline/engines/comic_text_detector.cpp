// The "comic-text-detector" engine: one pass of the comic text detector finds
// the text blocks and the text mask; the page's text nodes are replaced by
// the blocks in reading order and the mask becomes its segment mask.

#include <iterator>
#include <utility>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/comic_text_detector_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/store/blob_store.h"
#include "ml/text_block/text_block.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind comic_text_detector_produces[] = {ArtifactKind::TextBoxes, ArtifactKind::SegmentMask};

}  // namespace

Result<std::unique_ptr<Engine>> CtdFullEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                    bool cpu_only) {
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<CtdFullEngine>> CtdFullEngine::load_from(const ml::ModelFileSource& files, bool cpu_only) {
  auto detector = ml::ComicTextDetector::load(files, cpu_only, /*with_dbnet=*/true);
  if (!detector) return fail(std::move(detector.error()));
  return std::make_unique<CtdFullEngine>(std::move(*detector));
}

Result<std::vector<core::Op>> CtdFullEngine::run(const EngineCtx& ctx) const {
  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  ml::ComicTextDetection detection =
      VELUMI_TRY_VALUE(ml::comic_text_detector::inference(detector_, model_page_image(source)));
  const core::BlobRef mask = VELUMI_TRY_VALUE(ctx.blobs.put_webp_image(stored_mask_image(std::move(detection.mask))));

  return ctd_detection_ops(ctx.scene, ctx.page, std::move(detection.text_blocks), mask,
                           ctx.options.reading_order_or_default());
}

std::vector<core::Op> ctd_detection_ops(const core::Scene& scene, const core::PageId& page,
                                        std::vector<ml::TextBlock> blocks, const core::BlobRef& mask,
                                        ReadingOrder order) {
  TextNodeReplacement replacement = plan_text_node_replacement(scene, page);
  std::vector<core::Op> ops = std::move(replacement.removals);
  std::uint64_t at = replacement.insert_at;

  // A new mask node would land after the page's old node count; it belongs
  // after the nodes that remain once the text is gone, below the new text.
  core::Op mask_op = upsert_mask_op(scene, page, core::MaskRole::segment, mask);
  if (auto* add = mask_op.get_if<core::Op::AddNode>()) add->at = at++;
  ops.push_back(std::move(mask_op));

  std::vector<PendingTextNode> pending = pending_text_nodes_from_blocks(std::move(blocks), ml::kComicTextDetectorName);
  sort_text_blocks_reading_order(pending, order);
  std::vector<core::Op> additions = add_text_node_ops(page, std::move(pending), at);
  ops.insert(ops.end(), std::make_move_iterator(additions.begin()), std::make_move_iterator(additions.end()));
  return ops;
}

const EngineInfo& comic_text_detector_engine() {
  static constexpr EngineInfo info{
      .id = "comic-text-detector",
      .name = "Comic Text Detector",
      .needs = {},
      .produces = comic_text_detector_produces,
      .load = CtdFullEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
