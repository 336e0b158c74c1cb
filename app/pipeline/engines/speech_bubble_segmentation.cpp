// The "speech-bubble-segmentation" engine: the page's balloons as one label
// image, stored as the page's bubble mask.

#include <algorithm>
#include <utility>
#include <vector>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/engines/speech_bubble_segmentation_engine.h"
#include "app/store/blob_store.h"

namespace velumi::app::pipeline::engines {
namespace {

// Finds a page's speech balloons and stores them as one grey label image, where 0 is background
// and each painted balloon has its own number. `run` sends the source image through the segmenter,
// `bubble_label_image` flattens the separate instance masks into one picture, and the stored
// blob's reference goes into a single mask operation. The numbering follows falling area, which
// also settles who owns the pixels where balloons overlap.
constexpr ArtifactKind speech_bubble_segmentation_produces[] = {ArtifactKind::BubbleMask};

}  // namespace

store::DecodedImage bubble_label_image(const ml::speech_bubble_segmentation::BubbleSegmentation& segmentation) {
  const std::uint32_t width = segmentation.width, height = segmentation.height;
  store::DecodedImage labels{.width = width, .height = height, .format = store::kGrey8,
                             .pixels = std::vector<std::uint8_t>(std::size_t(width) * height, 0)};
  // Sorting pointers leaves the instances and their masks where they are; the pointers are valid
  // as long as the caller's segmentation.
  std::vector<const ml::speech_bubble_segmentation::BubbleInstance*> order;
  order.reserve(segmentation.instances.size());
  for (const auto& instance : segmentation.instances) order.push_back(&instance);
  // Large balloons are painted first so that a small one on top stays visible. With areas 900 and
  // 400 the labels are 1 and 2, and shared pixels end up as 2. The stable sort keeps equal areas
  // in the segmenter's order.
  std::ranges::stable_sort(order, [](const auto* a, const auto* b) { return a->area > b->area; });
  // The cut comes after the sort, so the smallest balloons are the ones left out. Labels are eight
  // bits wide, so the limit must not exceed 255, or numbers would wrap and reach the background's
  // 0.
  if (order.size() > kMaxNumberedBubbles) order.resize(kMaxNumberedBubbles);

  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& b = *order[i];
    const auto label = static_cast<std::uint8_t>(i + 1);
    // A skipped instance still uses up its number, so labels can have gaps. The position tests
    // also protect the unsigned subtractions below, which would wrap for a crop starting past the
    // page's edge.
    if (b.width == 0 || b.height == 0 || b.mask.empty() || b.x >= width || b.y >= height) continue;
    // A mask shorter than its crop is read only as far as it goes.
    const std::uint32_t rows = std::min<std::uint64_t>({b.height, height - b.y, b.mask.size() / b.width});
    // A crop 20 wide at x = 90 on a page 100 wide is cut to 10 columns. The rows also stop at the
    // last complete mask row: 13 bytes at width 5 give 2.
    const std::uint32_t cols = std::min(b.width, width - b.x);
    for (std::uint32_t r = 0; r < rows; ++r) {
      // The input advances by the crop's full width even when fewer columns are copied; the output
      // advances by the page's width.
      const std::uint8_t* in = b.mask.data() + std::size_t(r) * b.width;
      std::uint8_t* out = labels.pixels.data() + (std::size_t(b.y) + r) * width + b.x;
      for (std::uint32_t c = 0; c < cols; ++c)
        if (in[c] != 0) out[c] = label;
    }
  }
  return labels;
}

Result<std::unique_ptr<Engine>> BubbleSegmentationEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                               bool cpu_only) {
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<BubbleSegmentationEngine>> BubbleSegmentationEngine::load_from(
    const ml::ModelFileSource& files, bool cpu_only) {
  auto segmenter = ml::SpeechBubbleSegmenter::load(files, cpu_only);
  if (!segmenter) return fail(std::move(segmenter.error()));
  return std::make_unique<BubbleSegmentationEngine>(std::move(*segmenter));
}

Result<std::vector<core::Op>> BubbleSegmentationEngine::run(const EngineCtx& ctx) const {
  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  const auto found = VELUMI_TRY_VALUE(ml::speech_bubble_segmentation::inference(segmenter_, model_page_image(source)));
  // The image is stored before the operation is built, because the operation holds only the blob's
  // reference. If storing fails, the run returns that error and no operation.
  const core::BlobRef mask = VELUMI_TRY_VALUE(ctx.blobs.put_webp_image(bubble_label_image(found)));
  std::vector<core::Op> ops;
  ops.push_back(upsert_mask_op(ctx.scene, ctx.page, core::MaskRole::bubble, mask));
  return ops;
}

const EngineInfo& speech_bubble_segmentation_engine() {
  static constexpr EngineInfo info{
      .id = "speech-bubble-segmentation",
      .name = "Speech Bubble Segmentation",
      .needs = {},
      .produces = speech_bubble_segmentation_produces,
      .load = BubbleSegmentationEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
