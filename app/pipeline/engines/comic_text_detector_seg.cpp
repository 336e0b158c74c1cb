// Registration of the "comic-text-detector-seg" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind produces[] = {ArtifactKind::SegmentMask};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("comic-text-detector-seg"));
}

}  // namespace

const EngineInfo& comic_text_detector_seg_engine() {
  static constexpr EngineInfo info{
      .id = "comic-text-detector-seg",
      .name = "Comic Text Detector (Segmentation)",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
