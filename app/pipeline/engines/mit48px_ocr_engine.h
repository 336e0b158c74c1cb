#pragma once
// The "mit48px-ocr" engine: reads the text of every text node of a page with
// the 48-pixel line recogniser (ml/mit48px_ocr) and writes it into the node.
// It neither adds nor removes nodes, and reads none of the job's options.
//
//   auto engine = Mit48pxOcrEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // one updateNode per text node

#include <memory>
#include <span>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "core/op/op.h"
#include "core/scene/ids.h"
#include "ml/mit48px_ocr/mit48px_ocr.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class Mit48pxOcrEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Fetches "config.json", "alphabet-all-v7.txt" and "model.safetensors" in
  // that order, then builds the recogniser; errors are returned unchanged.
  static Result<std::unique_ptr<Mit48pxOcrEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit Mit48pxOcrEngine(ml::Mit48pxOcr ocr) : ocr_(std::move(ocr)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

  const ml::Mit48pxOcr& ocr() const { return ocr_; }

 private:
  ml::Mit48pxOcr ocr_;
};

// One updateNode per result whose block index names a text node (`text_nodes`
// in the page's order), setting only the node's text.
std::vector<core::Op> recognised_text_ops(const core::PageId& page, std::span<const core::NodeId> text_nodes,
                                          const std::vector<ml::Mit48pxBlockResult>& results);

}  // namespace velumi::app::pipeline::engines
