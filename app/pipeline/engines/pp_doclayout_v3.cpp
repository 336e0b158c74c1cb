// The "pp-doclayout-v3" engine (pp_doclayout_engine.h).

#include <algorithm>
#include <cmath>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/pp_doclayout_engine.h"

namespace velumi::app::pipeline::engines {
namespace {

// Turns the layout model's regions into the page's new text nodes. `run` passes the source image
// and the score threshold to the model, `layout_text_nodes` filters and converts the regions, and
// the outcome is handed on as a replacement of the page's text nodes. The filter works through the
// regions in the model's order, and that order decides both the sequence of the nodes and which of
// two duplicates stays.
constexpr ArtifactKind pp_doclayout_v3_produces[] = {ArtifactKind::TextBoxes};

struct LayoutAxis {
  float low = 0;
  float size = 0;
};

// low = max(min(a, b), 0), high = max(max(a, b), low + 1), size = high − low
// (at least 1). NaN sides come out NaN.
LayoutAxis layout_axis(float a, float b) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  // The test has to come first, because std::min and std::max can lose a NaN: with a = 5 and b =
  // NaN both return 5, and the broken side would look like a real one.
  if (std::isnan(a) || std::isnan(b)) return {NAN, NAN};
  // Sides 30 and -4 give low 0 and size 30. Sides -9 and -3 lie wholly outside and give low 0 and
  // size 1, which the size rule later drops. The far edge is not cut to the page.
  const float low = std::max(lo, 0.0f);
  const float high = std::max(hi, low + 1.0f);
  return {low, std::max(high - low, 1.0f)};
}

float overlap_area(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  // Boxes are left, top, right, bottom. Both extents must be positive: for boxes apart on both
  // axes the two negative values would multiply to a positive area.
  const float w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const float h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  return w > 0 && h > 0 ? w * h : 0.0f;
}

// The floor of 1 keeps the overlap ratios from dividing by zero.
float box_area(const std::array<float, 4>& b) { return std::max((b[2] - b[0]) * (b[3] - b[1]), 1.0f); }

}  // namespace

bool is_text_layout_label(std::string_view label) {
  std::string lowered(label);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "content" must be the whole label, while the other two may stand anywhere in it: "Doc_Title"
  // passes and "contents" does not.
  return lowered == "content" || lowered.find("text") != std::string::npos ||
         lowered.find("title") != std::string::npos;
}

std::vector<PendingTextNode> layout_text_nodes(const std::vector<ml::pp_doclayout_v3::LayoutRegion>& regions) {
  std::vector<PendingTextNode> kept;
  for (const auto& region : regions) {
    if (!is_text_layout_label(region.label)) continue;
    const LayoutAxis x = layout_axis(region.box[0], region.box[2]);
    const LayoutAxis y = layout_axis(region.box[1], region.box[3]);
    // Written so that NaN fails: every comparison with NaN is false.
    if (!(x.size >= 6.0f && y.size >= 6.0f && x.size * y.size >= 48.0f)) continue;
    // A region of 6 by 8 gets this far, while one of 6 by 7 has only 42 square pixels and was
    // skipped.
    PendingTextNode node;
    node.bbox = {x.low, y.low, x.low + x.size, y.low + y.size};
    node.data.confidence = region.score;
    node.data.source_lang = "unknown";
    // A box must be clearly taller than wide to count as vertical: 100 by 120 does, 100 by 110
    // stays horizontal.
    node.data.source_direction =
        y.size >= 1.15f * x.size ? core::TextDirection::vertical : core::TextDirection::horizontal;
    node.data.rotation_deg = 0.0f;
    // The shorter side stands in for the font size, so a column 30 wide and 200 high gives 30.
    node.data.detected_font_size_px = std::max(std::min(x.size, y.size), 1.0f);
    node.data.detector = std::string(kPpDocLayoutDetector);
    // Sharing most of either area is enough. A 20 by 20 box inside an earlier 100 by 100 one
    // covers 4 % of it but 100 % of itself, so it is dropped. The earlier region wins whatever the
    // scores, and dropped regions are not compared against.
    const bool duplicate = std::ranges::any_of(kept, [&](const PendingTextNode& earlier) {
      const float inter = overlap_area(node.bbox, earlier.bbox);
      return inter / box_area(node.bbox) >= 0.9f || inter / box_area(earlier.bbox) >= 0.9f;
    });
    if (!duplicate) kept.push_back(std::move(node));
  }
  return kept;
}

Result<std::unique_ptr<Engine>> PpDocLayoutEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                        bool cpu_only) {
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<PpDocLayoutEngine>> PpDocLayoutEngine::load_from(const ml::ModelFileSource& files,
                                                                        bool cpu_only) {
  auto model = ml::pp_doclayout_v3::PPDocLayoutV3::load(files, cpu_only);
  if (!model) return fail(std::move(model.error()));
  return std::make_unique<PpDocLayoutEngine>(std::move(*model));
}

Result<std::vector<core::Op>> PpDocLayoutEngine::run(const EngineCtx& ctx) const {
  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  const ml::pp_doclayout_v3::PageLayout layout = VELUMI_TRY_VALUE(model_.detect_layout(source, kPpDocLayoutThreshold));
  // An empty list is passed on as well, so a page where no region qualifies takes the same path.
  // Any image or model error has returned before this point.
  return replace_text_nodes_ops(ctx.scene, ctx.page, layout_text_nodes(layout.regions));
}

const EngineInfo& pp_doclayout_v3_engine() {
  static constexpr EngineInfo info{
      .id = "pp-doclayout-v3",
      .name = "PP-DocLayout V3",
      .needs = {},
      .produces = pp_doclayout_v3_produces,
      .load = PpDocLayoutEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
