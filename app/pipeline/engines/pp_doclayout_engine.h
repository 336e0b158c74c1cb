#pragma once
// The "pp-doclayout-v3" engine, the pipeline's default text detector: the
// page-layout model (ml/pp_doclayout_v3) finds the layout regions of the
// page's source image in reading order; the text and title regions of a
// usable size, less duplicates, replace the page's text nodes in the model's
// order (no reading-order sort of our own).
//
//   auto engine = PpDocLayoutEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // removals, then one addNode per region

#include <memory>
#include <string_view>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "ml/model_files/model_file_source.h"
#include "ml/pp_doclayout_v3/pp_doclayout_v3.h"

namespace velumi::app::pipeline::engines {

inline constexpr std::string_view kPpDocLayoutDetector = "pp-doclayout-v3";
inline constexpr float kPpDocLayoutThreshold = 0.25f;

class PpDocLayoutEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // The model's errors are returned unchanged.
  static Result<std::unique_ptr<PpDocLayoutEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit PpDocLayoutEngine(ml::pp_doclayout_v3::PPDocLayoutV3 model) : model_(std::move(model)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::pp_doclayout_v3::PPDocLayoutV3 model_;
};

// True for a label that names text: "content" in any case, or one containing
// "text" or "title" (ASCII letters compared without case).
bool is_text_layout_label(std::string_view label);

// The pending text nodes of a page's regions, in their order: text labels
// only; boxes normalised (corners sorted, left and top edges at 0 or more,
// sides at least 1); regions under 6 px on a side or 48 px² skipped (a NaN
// box fails the size rule); a region overlapping an earlier kept one by 90 %
// of either's area dropped.
std::vector<PendingTextNode> layout_text_nodes(const std::vector<ml::pp_doclayout_v3::LayoutRegion>& regions);

}  // namespace velumi::app::pipeline::engines
