// Registration of the "comic-text-detector" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind produces[] = {ArtifactKind::TextBoxes, ArtifactKind::SegmentMask};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("comic-text-detector"));
}

}  // namespace

const EngineInfo& comic_text_detector_engine() {
  static constexpr EngineInfo info{
      .id = "comic-text-detector",
      .name = "Comic Text Detector",
      .needs = {},
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
