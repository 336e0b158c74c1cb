#pragma once
// The two engines over the comic text detector (ml/comic_text_detector):
//  - "comic-text-detector" (`CtdFullEngine`) finds text blocks and the text
//    mask in one pass, replaces the page's text nodes by the blocks in
//    reading order and stores the mask as the page's segment mask;
//  - "comic-text-detector-seg" (`CtdSegmentEngine`) computes only the text
//    mask, keeps it near the text nodes already on the page and stores it as
//    the segment mask; it never changes text nodes.
//
// Each engine is one loaded detector (the full one with its DBNet head),
// built once by its loader and shared read-only by every run.
//
//   auto engine = CtdFullEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // removals, the mask, the new text nodes

#include <memory>

#include "app/pipeline/engine/engine.h"
#include "app/pipeline/engine/pipeline_options.h"
#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/model_files/model_file_source.h"
#include "ml/text_block/text_block.h"

namespace velumi::app::pipeline::engines {

class CtdFullEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Detector errors are returned unchanged.
  static Result<std::unique_ptr<CtdFullEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  // `detector` must have its DBNet head.
  explicit CtdFullEngine(ml::ComicTextDetector detector) : detector_(std::move(detector)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::ComicTextDetector detector_;
};

class CtdSegmentEngine final : public Engine {
 public:
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Never asks for the DBNet file.
  static Result<std::unique_ptr<CtdSegmentEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit CtdSegmentEngine(ml::ComicTextDetector detector) : detector_(std::move(detector)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::ComicTextDetector detector_;
};

// What the full engine makes of a detection on `page`: one removeNode per
// text node of the page, then the segment mask (an update of the page's
// segment mask node, or a new one placed after the nodes that remain), then
// one addNode per block in reading order, named "ctd" where the block names
// no detector.
std::vector<core::Op> ctd_detection_ops(const core::Scene& scene, const core::PageId& page,
                                        std::vector<ml::TextBlock> blocks, const core::BlobRef& mask,
                                        ReadingOrder order);

}  // namespace velumi::app::pipeline::engines
