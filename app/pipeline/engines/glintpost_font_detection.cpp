// Registration of the "glintpost-font-detection" engine. Its model is not part of this build
// yet, so loading it reports that instead of running.

#include "app/pipeline/engines/builtin_engines.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind produces[] = {ArtifactKind::FontPredictions};

Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>&, bool) {
  return fail(engine_not_available("glintpost-font-detection"));
}

}  // namespace

const EngineInfo& glintpost_font_detection_engine() {
  static constexpr EngineInfo info{
      .id = "glintpost-font-detection",
      .name = "Glintpost Font Detection",
      .needs = needs,
      .produces = produces,
      .load = load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
