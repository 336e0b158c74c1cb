// The "glintpost-font-detection" engine: one crop per text node's box,
// classified in batches of a bounded size (see `ml::FontDetector`), the
// predicted colours tidied, one font prediction written per node.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/glintpost_font_engine.h"
#include "base/image/crop.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind glintpost_font_detection_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind glintpost_font_detection_produces[] = {ArtifactKind::FontPredictions};

// Whole pixels toward zero, at least `floor` (NaN counts as `floor`),
// saturating at the largest u32.
std::uint32_t whole_pixels(float value, float floor) {
  // The comparison is negated on purpose: every comparison with NaN is false, so `!(value >=
  // floor)` catches NaN as well as small values, where `value < floor` would let NaN through to
  // the cast.
  if (!(value >= floor)) value = floor;
  // As a float this limit rounds up to 2^32, so whatever passes the test fits in 32 bits. Casting
  // a larger float to an integer would be undefined behaviour.
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Greyish colours get wider limits than tinted ones. For example (50, 55, 58) spreads by 8, counts
// as greyish and becomes black because no channel exceeds 60; (50, 55, 61) spreads by 11, falls
// under the strict limit of 12 and stays as it is. A colour between the limits is not changed.
void snap_colour(core::Rgb& colour) {
  const auto [low, high] = std::ranges::minmax(colour);
  const bool greyish = high - low < 11;
  const std::uint8_t dark = greyish ? 60 : 12, light = greyish ? 195 : 243;
  if (std::ranges::all_of(colour, [&](std::uint8_t c) { return c <= dark; }))
    colour = {0, 0, 0};
  else if (std::ranges::all_of(colour, [&](std::uint8_t c) { return c >= light; }))
    colour = {255, 255, 255};
}

}  // namespace

// The result has exactly one entry per node in the same order, empty crops included, because `run`
// finds the node of a crop by its index.
std::vector<image::DecodedImage> crop_text_nodes(const image::DecodedImage& source,
                                                 std::span<const PageTextNode> nodes) {
  std::vector<image::DecodedImage> crops;
  crops.reserve(nodes.size());
  for (const PageTextNode& node : nodes) {
    const core::Transform& box = node.transform;
    // Fractions are cut off, so a left edge of 10.7 becomes 10, while a width of 0.4 is raised to
    // 1.
    crops.push_back(image::crop_image(source, whole_pixels(box.x, 0.0f), whole_pixels(box.y, 0.0f),
                                      whole_pixels(box.width, 1.0f), whole_pixels(box.height, 1.0f)));
  }
  return crops;
}

// Both colours are snapped before they are compared, and the order matters: text (5, 5, 5) and
// outline (58, 58, 58) differ by 53 as predicted, but both become black, so the outline is
// dropped.
void snap_prediction_colours(core::FontPrediction& prediction) {
  snap_colour(prediction.text_color);
  snap_colour(prediction.stroke_color);
  const bool close = std::ranges::equal(prediction.text_color, prediction.stroke_color, [](int a, int b) {
    return std::abs(a - b) <= 16;
  });
  // Without an outline width there is nothing to drop, and the stroke colour keeps its own snapped
  // value.
  if (prediction.stroke_width_px > 0.0f && close) {
    prediction.stroke_width_px = 0.0f;
    prediction.stroke_color = prediction.text_color;
  }
}

Result<std::unique_ptr<Engine>> GlintpostFontEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                          bool cpu_only) {
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<GlintpostFontEngine>> GlintpostFontEngine::load_from(const ml::ModelFileSource& files,
                                                                            bool cpu_only) {
  auto detector = ml::FontDetector::load(files, cpu_only, ml::font_detector::FontBackboneKind::ResNet50);
  if (!detector) return fail(std::move(detector.error()));
  return std::make_unique<GlintpostFontEngine>(std::move(*detector));
}

Result<std::vector<core::Op>> GlintpostFontEngine::run(const EngineCtx& ctx) const {
  const core::Page* page = ctx.scene.page(ctx.page);
  if (page == nullptr) return std::vector<core::Op>{};
  const std::vector<PageTextNode> nodes = page_text_nodes(*page);
  if (nodes.empty()) return std::vector<core::Op>{};

  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  std::vector<image::DecodedImage> crops = crop_text_nodes(source, nodes);
  // A box wholly outside the image has nothing to classify: its node is
  // left as it is.
  std::vector<std::size_t> classified;
  // `batch` and `classified` grow together: `batch[k]` is the crop of node `classified[k]`. With
  // three nodes of which the middle one lies outside the image, `classified` is {0, 2}, and
  // prediction 1 belongs to node 2.
  std::vector<image::DecodedImage> batch;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (crops[i].width == 0 || crops[i].height == 0) continue;
    classified.push_back(i);
    batch.push_back(std::move(crops[i]));
  }
  std::vector<core::FontPrediction> predictions = VELUMI_TRY_VALUE(detector_.inference(batch, /*top_k=*/1));

  std::vector<core::Op> ops;
  // The smaller count bounds the loop, so neither list is read past its end if the classifier
  // returns a different number of predictions than it got crops.
  for (std::size_t k = 0; k < std::min(classified.size(), predictions.size()); ++k) {
    snap_prediction_colours(predictions[k]);
    // A fresh patch with only the font prediction filled in, aimed at the node through the index
    // kept in `classified`.
    core::TextDataPatch patch;
    patch.font_prediction = std::move(predictions[k]);
    ops.push_back(core::Op::UpdateNode{.page = ctx.page,
                                       .id = nodes[classified[k]].id,
                                       .patch = core::NodePatch{.data = std::move(patch)},
                                       .prev = {}});
  }
  return ops;
}

const EngineInfo& glintpost_font_detection_engine() {
  static constexpr EngineInfo info{
      .id = "glintpost-font-detection",
      .name = "Glintpost Font Detection",
      .needs = glintpost_font_detection_needs,
      .produces = glintpost_font_detection_produces,
      .load = GlintpostFontEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
