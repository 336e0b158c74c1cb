#pragma once
// The "speech-bubble-segmentation" engine: finds the speech balloons of a
// page with the balloon segmenter (ml/speech_bubble_segmentation) and stores
// them as the page's bubble mask, one 8-bit label image of the page's size:
// 0 where no balloon lies, balloon k (1 … 255) where the k-th largest balloon
// covers the pixel. The inpainters and the renderer's balloon areas read it.
//
//   auto engine = BubbleSegmentationEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // one upsert of the bubble mask

#include <memory>

#include "app/pipeline/engine/engine.h"
#include "app/store/decoded_image.h"
#include "ml/model_files/model_file_source.h"
#include "ml/speech_bubble_segmentation/speech_bubble_segmentation.h"

namespace velumi::app::pipeline::engines {

// Balloons numbered past this are left out of the label image.
inline constexpr std::size_t kMaxNumberedBubbles = 255;

class BubbleSegmentationEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Fetches "config.json", then "model.safetensors"; the segmenter's errors
  // (downloads, configuration, validation, weights) are returned unchanged.
  static Result<std::unique_ptr<BubbleSegmentationEngine>> load_from(const ml::ModelFileSource& files,
                                                                     bool cpu_only);

  explicit BubbleSegmentationEngine(ml::SpeechBubbleSegmenter segmenter) : segmenter_(std::move(segmenter)) {}

  // One operation: the bubble mask node of the page updated with the new
  // label image, or added when the page has none. Errors of the source
  // image, the model or the blob store produce no operation.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::SpeechBubbleSegmenter segmenter_;
};

// The label image of a segmentation, one gray byte per page pixel. Balloons
// are taken largest first by pixel count (a stable sort: ties keep the
// model's order) and numbered 1, 2, … up to 255; every balloon walked takes a
// number, also one whose crop is empty or starts outside the page. A
// balloon's crop is cut at the page's edges, and a later (smaller) balloon
// overwrites an earlier one where they overlap.
store::DecodedImage bubble_label_image(const ml::speech_bubble_segmentation::BubbleSegmentation& segmentation);

}  // namespace velumi::app::pipeline::engines
