#pragma once
// The "glintpost-font-detection" engine: predicts for every text node of a
// page its font and the look of its lettering (direction, colours, size,
// outline, line height, angle) with the font classifier (ml/font_detector,
// ResNet50), all of the page's boxes in one batch, tidies the colours and
// writes one `fontPrediction` per node. It reads no job option.

#include <memory>
#include <span>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "base/image/decoded_image.h"
#include "core/text/font_prediction.h"
#include "ml/font_detector/font_detector.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class GlintpostFontEngine final : public Engine {
 public:
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // The classifier's errors (weights, labels) are returned unchanged.
  static Result<std::unique_ptr<GlintpostFontEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit GlintpostFontEngine(ml::FontDetector detector) : detector_(std::move(detector)) {}

  // A missing page or one without text nodes gives no operation. A node
  // whose box lies wholly outside the source image has no pixels to
  // classify and is left out; every other node gets an updateNode that
  // sets its font prediction (best class only, colours snapped).
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

  const ml::FontDetector& detector() const { return detector_; }

 private:
  ml::FontDetector detector_;
};

// One crop per node, from its box: left and top at least 0 (NaN as 0),
// width and height at least 1 (NaN as 1), truncated to whole pixels
// (saturating), clipped to the image; the box's rotation is not applied.
std::vector<image::DecodedImage> crop_text_nodes(const image::DecodedImage& source,
                                                 std::span<const PageTextNode> nodes);

// Each colour whose channels are all dark becomes black, all light white
// (limits 60 and 195 for greyish colours, whose channels spread less than
// 11, else 12 and 243); then an outline that differs from the text colour
// by at most 16 in every channel is dropped (width 0, colour of the text).
void snap_prediction_colours(core::FontPrediction& prediction);

}  // namespace velumi::app::pipeline::engines
