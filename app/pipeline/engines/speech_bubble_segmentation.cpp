// Registration of the "speech-bubble-segmentation" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind produces[] = {ArtifactKind::BubbleMask};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("speech-bubble-segmentation"));
}

}  // namespace

const EngineInfo& speech_bubble_segmentation_engine() {
  static constexpr EngineInfo info{
      .id = "speech-bubble-segmentation",
      .name = "Speech Bubble Segmentation",
      .needs = {},
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
